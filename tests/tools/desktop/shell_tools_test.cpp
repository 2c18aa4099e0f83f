#include "tools/desktop/shell_tools.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_probe.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

std::string run_command(Runtime& rt, Json args) { return run_task(rt, run_command_tool(std::move(args))).text; }

TEST(RunCommand, AnswersWithExitCodeAndOutput) {
    Runtime rt(2, 1);
    struct Case {
        Json args;
        std::string want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {{{"command", "echo hi"}}, "exit code: 0\nhi\n"},
             {{{"command", "exit 3"}}, "exit code: 3\n(no output)"},
             {{{"command", "printf a; printf b >&2"}}, "exit code: 0\na\nb"},
             {{{"command", "printf b >&2; exit 1"}}, "exit code: 1\nb"},
             {{{"command", "printf 'caf\\303'"}}, "exit code: 0\ncaf\xEF\xBF\xBD"},
             {{{"command", "echo $0"}, {"shell", "powershell"}}, "exit code: 0\n/bin/sh\n"},
             {{{"command", "pwd"}, {"cwd", ""}}, "exit code: 0\n" + std::filesystem::current_path().string() + "\n"},
             {{{"command", "pwd"}, {"cwd", 7}}, "exit code: 0\n" + std::filesystem::current_path().string() + "\n"},
             {{{"command", "pwd"}, {"cwd", "/nonexistent-velmora-dir"}},
              "exit code: 1\nCould not start /bin/sh in /nonexistent-velmora-dir: No such file or directory."},
             {{{"command", ""}}, "No command provided."},
             {{{"command", false}}, "No command provided."},
             {Json::object(), "No command provided."},
             // A signal is not an exit status: the answer names it.
             {{{"command", "printf x; kill -TERM $$"}}, "killed by signal 15 (SIGTERM)\nx"},
             {{{"command", "kill -KILL $$"}}, "killed by signal 9 (SIGKILL)\n(no output)"},
         }) {
        EXPECT_EQ(run_command(rt, c.args), c.want) << dump_json(c.args);
    }
}

TEST(RunCommand, RunsInTheGivenFolder) {
    Runtime rt(2, 1);
    testing::TempDir dir;
    EXPECT_EQ(run_command(rt, {{"command", "pwd"}, {"cwd", dir.path().string()}}),
              "exit code: 0\n" + dir.path().string() + "\n");
}

TEST(RunCommand, CutsLongOutputWithANote) {
    Runtime rt(2, 1);
    EXPECT_EQ(run_command(rt, {{"command", "head -c 12005 /dev/zero | tr '\\0' a"}}),
              "exit code: 0\n" + std::string(12000, 'a') + "\n…(5 more chars truncated)");
    EXPECT_EQ(run_command(rt, {{"command", "head -c 12000 /dev/zero | tr '\\0' a"}}),
              "exit code: 0\n" + std::string(12000, 'a'));
}

TEST(RunCommand, CountsOutputBeyondTheCaptureCap) {
    Runtime rt(2, 1);
    ShellRequest request;
    request.command = "head -c 1048576 /dev/zero | tr '\\0' a";
    request.capture_cap = 64 * 1024;
    EXPECT_EQ(run_task(rt, run_shell_command(request)),
              "exit code: 0\n" + std::string(12000, 'a') + "\n…(" + std::to_string(1048576 - 12000) +
                  " more chars truncated)");
}

TEST(RunCommand, DeadlineEndsTheCommandAndEverythingItStarted) {
    Runtime rt(2, 1);
    testing::TempDir dir;
    const auto pid_file = dir / "pid";
    struct Case {
        uint64_t timeout_ms;
        const char* want;
    };
    for (auto c : std::initializer_list<Case>{{1500, "Command timed out after 2s.\n"}, {400, "Command timed out after 0s.\n"}}) {
        const auto started = std::chrono::steady_clock::now();
        // The background sleep writes its own number down, so the test can look for it after.
        const std::string answer =
            run_command(rt, {{"command", "sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 5"},
                             {"timeoutMs", c.timeout_ms}});
        EXPECT_EQ(answer, c.want);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms) << "waited for the command";
        const pid_t background = std::stoi(testing::read_text_file(pid_file));
        const bool ended = testing::process_ends(background);
        EXPECT_TRUE(ended) << "the background sleep was left running";
        if (!ended) ::kill(background, SIGKILL);
    }
}

// A command whose shell has ended answers with its output and exit code at once, though a child
// it left holds the output open; a time-out still answers with its text alone. Either way what
// the command left behind ends, also a grandchild that moved to a session of its own.
TEST(RunCommand, WhatACommandLeftBehindNeitherDelaysNorOutlivesIt) {
    Runtime rt(2, 1);
    testing::TempDir dir;
    const auto pid_file = dir / "pid";
    struct Case {
        const char* what;
        std::string command;
        uint64_t timeout_ms;
        const char* want;
        bool waits_for_the_limit;
    };
    const std::vector<Case> cases{
        {"a background child holding the output", "sleep 1000 & " + testing::note_pid(pid_file, "$!") + "; echo x", 3000,
         "exit code: 0\nx\n", false},
        {"a grandchild in a session of its own at the time-out",
         testing::setsid_sleeper(pid_file) + "while [ ! -e " + pid_file.string() + " ]; do sleep 0.01; done; sleep 1000",
         3000, "Command timed out after 3s.\n", true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(pid_file);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run_command(rt, {{"command", c.command}, {"timeoutMs", c.timeout_ms}}), c.want) << c.what;
        const auto took = std::chrono::steady_clock::now() - started;
        if (!c.waits_for_the_limit) {
            EXPECT_LT(took, 2500ms) << c.what << ": waited for the limit";
        }
        EXPECT_TRUE(testing::ends_or_is_killed(testing::wait_for_pid_file(pid_file))) << c.what << ": left running";
    }
}

TEST(RunCommand, ReadsOnlyANonNegativeIntegerAsTimeout) {
    Runtime rt(2, 1);
    // Each of these falls back to 60 s, so a short command finishes instead of timing out at 0.
    for (const Json& t : {Json(2.5), Json(-1), Json("0"), Json(nullptr)})
        EXPECT_EQ(run_command(rt, {{"command", "echo ok"}, {"timeoutMs", t}}), "exit code: 0\nok\n") << dump_json(t);
    EXPECT_EQ(run_command(rt, {{"command", "sleep 1"}, {"timeoutMs", 0}}), "Command timed out after 0s.\n");
}

TEST(TruncateCharsNote, CountsCharactersNotBytes) {
    struct Case {
        std::string text;
        size_t limit;
        uint64_t beyond;
        std::string want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"héllo", 5, 0, "héllo"},
             {"héllo", 2, 0, "hé\n…(3 more chars truncated)"},
             {"", 0, 0, ""},
             {"abc", 5, 4, "abc\n…(4 more chars truncated)"},
         })
        EXPECT_EQ(truncate_chars_note(c.text, c.limit, c.beyond), c.want) << c.text;
}

std::string read_args_file(const std::filesystem::path& p) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(p) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    return testing::read_text_file(p);
}

TEST(LaunchApp, ArgumentsArriveLiterally) {
    Runtime rt(2, 1);
    testing::TempDir dir;
    const auto out = dir / "argv";
    const Json args = {{"target", VELMORA_ECHO_ARGV},
                       {"args", {out.string(), "$HOME", "`echo hi`", "$(id)", "*", "a b", "'q'", 3, false}}};
    const std::string answer = launch_app_tool(rt, args).text;
    EXPECT_EQ(answer.rfind(std::string("Launched ") + VELMORA_ECHO_ARGV + " (process ", 0), 0u) << answer;
    std::string want;
    for (const char* arg : {"$HOME", "`echo hi`", "$(id)", "*", "a b", "'q'", "3", ""}) want += std::string(arg) + '\0';
    EXPECT_EQ(read_args_file(out), want);
}

TEST(LaunchApp, AProgramThatStaysOpenIsAnsweredAtOnce) {
    Runtime rt(2, 1);
    const std::string answer = launch_app_tool(rt, {{"target", "sleep"}, {"args", {"30"}}}).text;
    const auto at = answer.find("(process ");
    ASSERT_EQ(answer.rfind("Launched sleep (process ", 0), 0u) << answer;
    const pid_t pid = std::stoi(answer.substr(at + 9));
    testing::ProcStat st;
    ASSERT_TRUE(testing::read_proc_stat(pid, st));
    EXPECT_NE(st.state, 'Z');
    EXPECT_EQ(st.session, pid);
    ::kill(pid, SIGKILL);
}

TEST(LaunchApp, FailuresAnswerAtOnce) {
    Runtime rt(2, 1);
    struct Case {
        Json args;
        const char* want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {{{"target", "velmora-no-such-program"}}, "Could not start velmora-no-such-program: No such file or directory."},
             {{{"target", ""}}, "No target provided."},
             {Json::object(), "No target provided."},
         })
        EXPECT_EQ(launch_app_tool(rt, c.args).text, c.want) << dump_json(c.args);
}

}  // namespace
}  // namespace velmora
