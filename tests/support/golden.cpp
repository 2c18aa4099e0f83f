#include "support/golden.hpp"
#include "source_root.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora::testing {

::testing::AssertionResult matches_golden(std::string_view path, const std::string& actual) {
    const std::filesystem::path file = std::filesystem::path(VELMORA_SOURCE_ROOT) / path;
    if (const char* update = std::getenv("VELMORA_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << actual;
        return ::testing::AssertionSuccess() << "rewrote " << file;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return ::testing::AssertionFailure() << "golden file " << file << " is missing";
    std::ostringstream text;
    text << in.rdbuf();
    const std::string expected = text.str();
    if (expected == actual) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    const size_t from = at < 80 ? 0 : at - 80;
    return ::testing::AssertionFailure() << "output differs from " << file << " at byte " << at << "\n  expected: …"
                                         << expected.substr(from, 160) << "\n  actual:   …" << actual.substr(from, 160);
}

}  // namespace velmora::testing
