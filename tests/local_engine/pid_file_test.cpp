// The rule for the local engine's pid file at exit.
#include "local_engine/pid_file.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora
