// The small pure rules of the shell: the pid file test at exit, the navigation filter of the
// trusted views and the built-in model catalogue.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "local_catalogue.hpp"
#include "navigation.hpp"
#include "pid_file.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

TEST(PidFile, HoldsANumberOnlyWhenPlainlyOne) {
    struct Case { const char* text; bool holds; };
    for (auto [text, holds] : std::initializer_list<Case>{
             {"1234\n", true}, {"  77  ", true}, {"+42", true}, {"0", true}, {"4294967295", true},
             {"4294967296", false}, {"abc", false}, {"", false}, {"-5", false}, {"+", false}, {"++1", false},
             {"12 34", false}, {"99999999999999999999999", false}, {"1e3", false}}) {
        EXPECT_EQ(pid_text_holds_number(text), holds) << '"' << text << '"';
    }
}

TEST(PidFile, MissingOrUnreadableFileHoldsNoNumber) {
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-pid-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    EXPECT_FALSE(pid_file_holds_number(dir / "missing.pid"));
    std::ofstream(dir / "ok.pid") << "1234\n";
    EXPECT_TRUE(pid_file_holds_number(dir / "ok.pid"));
    std::ofstream(dir / "bad.pid") << "\xff\xfe" << "12";
    EXPECT_FALSE(pid_file_holds_number(dir / "bad.pid"));
    EXPECT_FALSE(pid_file_holds_number(dir));  // a folder is not readable as text
    std::filesystem::remove_all(dir);
}

TEST(NavigationFilter, TrustedViewsLoadOnlyOwnPages) {
    struct Case { const char* url; bool allowed; };
    for (auto [url, allowed] : std::initializer_list<Case>{
             {"ql://localhost/app/options.html", true},
             {"QL://localhost/app/sidepanel.html", true},
             {"about:blank", true},
             {"https://example.com/", false},
             {"http://ql.localhost/app/sidepanel.html", false},
             {"https://ql.localhost/", false},
             {"file:///etc/passwd", false},
             {"data:text/html,hi", false},
             {"javascript:alert(1)", false},
             {"java\tscript:alert(1)", false},
             {"blob:ql://localhost/x", false},
             {"", false},
             {":nothing", false},
             {"localhost", false},
         }) {
        EXPECT_EQ(is_allowed_navigation(url), allowed) << url;
    }
}

TEST(BuiltinCatalogue, TwoModelsOnTheHostingSiteWithUnknownDigests) {
    const Json manifest = parse_json(builtin_catalogue_text()).value();
    EXPECT_EQ(manifest["version"], 1);
    ASSERT_EQ(manifest["models"].size(), 2u);
    const Json& small = manifest["models"][0];
    EXPECT_EQ(small["id"], "bonsai-8b");
    EXPECT_EQ(small["name"], "Bonsai 8B (1-bit)");
    EXPECT_EQ(small["desc"], "PrismML Bonsai 8B — about 1.1 GB, quick on any modern CPU.");
    EXPECT_EQ(small["size"].get<uint64_t>(), 1158654496u);
    EXPECT_EQ(small["minRamGb"].get<uint64_t>(), 4u);
    EXPECT_EQ(small["url"], "https://huggingface.co/prism-ml/Bonsai-8B-gguf/resolve/main/Bonsai-8B-Q1_0.gguf");
    const Json& large = manifest["models"][1];
    EXPECT_EQ(large["id"], "bonsai-27b");
    EXPECT_EQ(large["size"].get<uint64_t>(), 3803452480u);
    EXPECT_EQ(large["minRamGb"].get<uint64_t>(), 8u);
    EXPECT_EQ(large["desc"], "PrismML Bonsai 27B — about 3.8 GB, the strongest local quality; slower on CPU.");
    for (const auto& m : manifest["models"]) {
        EXPECT_EQ(m["sha256"].get<std::string>().size(), 64u);
        EXPECT_FALSE(digest_is_known(m["sha256"].get<std::string>()));
    }
    EXPECT_TRUE(digest_is_known("ab12000000000000000000000000000000000000000000000000000000000000"));
}

}  // namespace
}  // namespace velmora
