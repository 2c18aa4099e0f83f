// The files the program looks after at start-up and exit: plain secrets move to the keychain
// while setup runs, and the local engine's pid file follows its removal rule.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/store/secret_vault.hpp"
#include "shell/store/store_file.hpp"
#include "support/program.hpp"

namespace velmora {
namespace {

using testing::Program;

Json read_store_file(const Program& program) {
    std::ifstream in(program.data_dir() / kStoreFileName);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = parse_json(text.str());
    return parsed ? *parsed : Json(nullptr);
}

TEST(StartupFiles, PlainSecretInTheFileIsReplacedByTheMarkerDuringSetup) {
    Program program;
    std::filesystem::create_directories(program.data_dir());
    std::ofstream(program.data_dir() / kStoreFileName)
        << R"({"settings":{"provider":"openai","keys":{"openai":"sk-plain-secret-1234"}}})";
    auto started = program.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    // Written once during setup, before any page asked for anything.
    const Json file = read_store_file(program);
    ASSERT_TRUE(file.is_object());
    EXPECT_TRUE(is_vault_marker(file["settings"]["keys"]["openai"]));
    EXPECT_EQ(dump_json(file).find("sk-plain-secret-1234"), std::string::npos);
    auto r = program.eval("sidebar",
                          "const v = await window.__VELMORA__.invoke('storage_get', {area: 'local', keys: 'settings'});"
                          "return v.settings.keys.openai;");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->get<std::string>(), "sk-plain-secret-1234");
}

TEST(StartupFiles, PidFileFollowsItsRemovalRule) {
    Program program;
    std::filesystem::create_directories(program.data_dir());
    const auto pid = program.data_dir() / "llama-server.pid";
    std::ofstream(pid) << "garbage";
    ASSERT_TRUE(program.start().has_value());
    EXPECT_FALSE(std::filesystem::exists(pid)) << "a leftover pid file is removed at start, whatever it holds";

    // At exit, with no engine running, only a file that holds a number is removed.
    std::ofstream(pid) << "abc";
    ASSERT_TRUE(program.quit().has_value());
    EXPECT_TRUE(std::filesystem::exists(pid));

    Program again(Program::Options{program.home(), {}, std::chrono::milliseconds(20000)});
    ASSERT_TRUE(again.start().has_value());
    std::ofstream(pid) << "1234\n";
    ASSERT_TRUE(again.quit().has_value());
    EXPECT_FALSE(std::filesystem::exists(pid));
}

}  // namespace
}  // namespace velmora
