// The build's generator of the access data refuses data with a mistake in it, naming the file
// and the entry, rather than granting nothing or too much.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "source_root.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

Json load(const fs::path& p) { return Json::parse(testing::read_text_file(p)); }
void save(const fs::path& p, const Json& v) { std::ofstream(p) << v.dump(2); }

struct GeneratorRun {
    int status;
    std::string output;
};

// The generator on a copy of the program's own data, changed by `edit` first.
GeneratorRun generate(const std::function<void(const fs::path& grants, const fs::path& acl)>& edit) {
    TempDir dir;
    const fs::path grants = dir / "access_grants.json";
    const fs::path acl = dir / "acl";
    fs::copy_file(fs::path(VELMORA_SOURCE_ROOT) / "config/access_grants.json", grants);
    fs::copy(fs::path(VELMORA_SOURCE_ROOT) / "config/acl", acl);
    edit(grants, acl);
    const std::string command = std::string("'") + VELMORA_ACL_GEN + "' '" + grants.string() + "' '" + acl.string() +
                                "' '" + (dir / "out.hpp").string() + "' '" + (dir / "review.txt").string() + "' 2>&1";
    GeneratorRun run{-1, ""};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
    run.status = ::pclose(pipe);
    return run;
}

// The capability that grants the trusted pages.
Json& trusted(Json& grants) { return grants["capabilities"][0]; }

void edit_json(const fs::path& p, const std::function<void(Json&)>& change) {
    Json v = load(p);
    change(v);
    save(p, v);
}

TEST(AccessDataGenerator, TheProgramsOwnDataResolves) {
    const GeneratorRun run = generate([](const fs::path&, const fs::path&) {});
    EXPECT_EQ(run.status, 0) << run.output;
}

TEST(AccessDataGenerator, RefusesEachKindOfMistakeNamingFileAndEntry) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& grants, const fs::path& acl)> edit;
        const char* file;
        const char* message;
    };
    const std::vector<Case> cases{
        {"a misspelt permission",
         [](const fs::path& g, const fs::path&) {
             edit_json(g, [](Json& v) {
                 for (auto& p : trusted(v)["permissions"])
                     if (p == "core:window:allow-set-focus") p = "core:window:allow-set-focuss";
             });
         },
         "access_grants.json", "capability trusted-pages: unknown permission or set core:window:allow-set-focuss"},
        {"a set the manifest does not have",
         [](const fs::path& g, const fs::path&) {
             edit_json(g, [](Json& v) { trusted(v)["permissions"].push_back("opener:extra"); });
         },
         "access_grants.json", "capability trusted-pages: unknown permission or set opener:extra"},
        {"a default member missing from its manifest",
         [](const fs::path&, const fs::path& acl) {
             edit_json(acl / "opener.json", [](Json& v) { v["default"].push_back("allow-open-urls"); });
         },
         "opener.json", "default set member allow-open-urls is not a permission of opener"},
        {"a remote pattern with a port",
         [](const fs::path& g, const fs::path&) {
             edit_json(g, [](Json& v) {
                 for (auto& c : v["capabilities"])
                     if (c["identifier"] == "remote-pages") c["remote"][1] = "https://*:8080";
             });
         },
         "access_grants.json", "capability remote-pages remote: \"https://*:8080\" is not a remote page pattern"},
        {"a scope pattern with a query",
         [](const fs::path& g, const fs::path&) {
             edit_json(g, [](Json& v) {
                 for (auto& p : trusted(v)["permissions"])
                     if (p.is_object()) p["allow"].push_back(Json{{"url", "https://*/?x=*"}});
             });
         },
         "access_grants.json", "the url pattern \"https://*/?x=*\" is not of a form the matcher reads"},
        {"a label pattern with a comma",
         [](const fs::path& g, const fs::path&) {
             edit_json(g, [](Json& v) { trusted(v)["webviews"].push_back("main,tab-*"); });
         },
         "access_grants.json", "capability trusted-pages webviews: \"main,tab-*\" is not a label pattern"},
        {"a manifest twice",
         [](const fs::path&, const fs::path& acl) { fs::copy_file(acl / "opener.json", acl / "opener-again.json"); },
         "opener.json", "manifest opener is defined twice"},
        {"a command twice in a manifest",
         [](const fs::path&, const fs::path& acl) {
             edit_json(acl / "core-event.json", [](Json& v) { v["commands"].push_back("listen"); });
         },
         "core-event.json", "command listen is listed twice"},
        {"a permission that the naming rule already made",
         [](const fs::path&, const fs::path& acl) {
             edit_json(acl / "dialog.json",
                       [](Json& v) { v["permissions"].push_back(Json{{"identifier", "allow-open"}, {"allow", {"open"}}}); });
         },
         "dialog.json", "permission allow-open is defined twice"},
        {"an application command that does not exist",
         [](const fs::path& g, const fs::path&) {
             edit_json(g, [](Json& v) { trusted(v)["commands"].push_back("storage_gte"); });
         },
         "access_grants.json", "capability trusted-pages grants storage_gte, which is not one of the application's commands"},
    };
    for (const auto& c : cases) {
        const GeneratorRun run = generate(c.edit);
        EXPECT_NE(run.status, 0) << c.what;
        EXPECT_NE(run.output.find(c.file), std::string::npos) << c.what << ": " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.what << ": " << run.output;
    }
}

}  // namespace
}  // namespace velmora
