// The store across a real quit and restart: the file is written at exit, secrets go to the
// session's keychain and come back on the next start.
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "shell/store/secret_vault.hpp"
#include "shell/store/store_file.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using testing::Program;

// Logout, shutdown and Ctrl+C: a change made just before the signal is on disk, and the program
// ends with status 0 as from its own Quit.
TEST(StoreAcrossRestarts, AValueWrittenJustBeforeATerminationSignalIsSaved) {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        Program program;
        auto started = program.start();
        ASSERT_TRUE(started.has_value()) << started.error();
        auto set = program.eval("sidebar",
                                "await window.__VELMORA__.invoke('storage_set', {area: 'local', items: "
                                "{lastWords: 'signal " + std::to_string(signal_number) + "'}}); return true;");
        ASSERT_TRUE(set.has_value()) << set.error();
        ASSERT_TRUE(program.send_signal(signal_number).has_value());
        auto code = program.wait_exit(std::chrono::seconds(15));
        ASSERT_TRUE(code.has_value()) << code.error() << program.output();
        EXPECT_EQ(*code, 0) << "signal " << signal_number;
        const Json saved = parse_json(testing::read_text_file(program.data_dir() / kStoreFileName)).value();
        EXPECT_EQ(saved["lastWords"], "signal " + std::to_string(signal_number)) << program.output();
    }
}

TEST(StoreAcrossRestarts, ValuesAndSecretsSurviveAQuitRightAfterTheChange) {
    testing::TempDir home;
    Program::Options options;
    options.home = home.path();
    {
        Program program(options);
        auto started = program.start();
        ASSERT_TRUE(started.has_value()) << started.error();
        auto set = program.eval("sidebar",
                                "await window.__VELMORA__.invoke('storage_set', {area: 'local', items: "
                                "{greeting: 'hello', settings: {keys: {openai: 'sk-e2e'}}}}); return true;");
        ASSERT_TRUE(set.has_value()) << set.error();
        auto code = program.quit();  // at once: the writer's quiet time has not passed
        ASSERT_TRUE(code.has_value()) << code.error();

        const Json saved = parse_json(testing::read_text_file(program.data_dir() / kStoreFileName)).value();
        EXPECT_EQ(saved["greeting"], "hello");
        EXPECT_EQ(saved["settings"]["keys"]["openai"], std::string(kVaultMarker)) << program.output();
    }
    Program again(options);
    auto started = again.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    // The shell keeps keys of its own in the area too (the tab session), so ask for these two.
    auto got = again.eval("sidebar",
                          "return await window.__VELMORA__.invoke('storage_get', {area: 'local', "
                          "keys: ['greeting', 'settings']});");
    ASSERT_TRUE(got.has_value()) << got.error();
    // The brain's start-up completes the settings with their defaults; the key itself is kept.
    EXPECT_EQ((*got)["greeting"], "hello");
    EXPECT_EQ((*got)["settings"]["keys"]["openai"], "sk-e2e");
}

}  // namespace
}  // namespace velmora
