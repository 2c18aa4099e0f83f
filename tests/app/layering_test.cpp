// The include edges under src/ against the folder table of ARCHITECTURE.md.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "source_root.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = VELMORA_SOURCE_ROOT;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The rows of the table under "## Layering": folder (or file) -> what it may include.
std::map<std::string, std::vector<std::string>> layering_table() {
    const std::string doc = read_file(kRoot / "ARCHITECTURE.md");
    const auto start = doc.find("## Layering");
    EXPECT_NE(start, std::string::npos) << "ARCHITECTURE.md has no Layering section";
    const auto end = doc.find("\n## ", start + 1);
    const std::string section = doc.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::map<std::string, std::vector<std::string>> rows;
    static const std::regex row(R"(^\| `([^`]+)` \| (.*) \|$)");
    static const std::regex name("`([^`]+)`");
    std::istringstream lines(section);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        std::vector<std::string> allowed;
        const std::string rest = m[2];
        for (std::sregex_iterator it(rest.begin(), rest.end(), name), e; it != e; ++it) allowed.push_back((*it)[1]);
        rows[m[1]] = std::move(allowed);
    }
    return rows;
}

// `path` is `prefix` or lies under it, component by component.
bool under(const std::string& path, const std::string& prefix) {
    return path == prefix || (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                              path[prefix.size()] == '/');
}

// The most specific row for a file (its path relative to src/).
const std::string* rule_for(const std::map<std::string, std::vector<std::string>>& table, const std::string& file) {
    const std::string* best = nullptr;
    for (const auto& [key, _] : table)
        if (under(file, key) && (!best || key.size() > best->size())) best = &key;
    return best;
}

struct Edge {
    std::string from, to;
};

std::vector<Edge> include_edges() {
    std::vector<Edge> edges;
    static const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
    const fs::path src = kRoot / "src";
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        const std::string from = fs::relative(entry.path(), src).generic_string();
        std::istringstream lines(read_file(entry.path()));
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            // Generated headers (the access grants, the embedded files) live in the build tree.
            if (std::regex_search(line, m, include) && fs::exists(src / std::string(m[1])))
                edges.push_back({from, m[1]});
        }
    }
    return edges;
}

TEST(Layering, EveryIncludeIsAnEdgeTheFolderTableAllows) {
    const auto table = layering_table();
    ASSERT_FALSE(table.empty());
    const auto edges = include_edges();
    ASSERT_GT(edges.size(), 100u) << "the include scan found too little; is the source root right?";
    std::set<std::string> unruled;
    for (const auto& e : edges) {
        const std::string* rule = rule_for(table, e.from);
        if (!rule) {
            unruled.insert(e.from);
            continue;
        }
        bool allowed = false;
        for (const auto& prefix : table.at(*rule)) allowed = allowed || under(e.to, prefix);
        EXPECT_TRUE(allowed) << e.from << " includes " << e.to << ", which the row `" << *rule
                             << "` of ARCHITECTURE.md does not allow";
    }
    for (const auto& file : unruled)
        ADD_FAILURE() << file << " lies in a folder with no row in the Layering table of ARCHITECTURE.md";
}

TEST(Layering, TheTableReadsPathsComponentByComponent) {
    const std::map<std::string, std::vector<std::string>> table = {
        {"shell", {}}, {"shell/store", {}}, {"platform/async", {}}};
    struct Case { const char* file; const char* rule; };
    for (auto [file, rule] : std::initializer_list<Case>{{"shell/store/store.cpp", "shell/store"},
                                                         {"shell/browser/tabs.cpp", "shell"},
                                                         {"shell_extra/x.cpp", ""},
                                                         {"platform/async_x/y.cpp", ""},
                                                         {"platform/async/runtime.hpp", "platform/async"}}) {
        const std::string* got = rule_for(table, file);
        EXPECT_EQ(got ? *got : std::string(), rule) << file;
    }
}

}  // namespace
}  // namespace velmora
