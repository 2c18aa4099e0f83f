#include "platform/process/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "support/process_probe.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::shell;

CompletedChild run(Runtime& rt, ChildOptions options,
                   std::optional<std::chrono::steady_clock::duration> deadline = std::nullopt,
                   size_t cap = kDefaultCaptureCap) {
    auto r = run_task(rt, run_child(std::move(options), deadline, cap));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : CompletedChild{};
}

// The child was ours and has been reaped: there is nothing left to wait for. Looks without
// reaping it itself.
bool reaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

TEST(ChildProcess, ReportsExitStatusSignalAndBothStreams) {
    Runtime rt(2, 1);
    struct Case {
        const char* command;
        int code, signal;
        const char* out;
        const char* err;
    };
    for (auto c : std::initializer_list<Case>{
             {"echo hi", 0, 0, "hi\n", ""},
             {"exit 3", 3, 0, "", ""},
             {"printf a; printf b >&2; exit 7", 7, 0, "a", "b"},
             {"printf x; kill -TERM $$", 0, SIGTERM, "x", ""},
             {"kill -KILL $$", 0, SIGKILL, "", ""},
         }) {
        auto done = run(rt, shell(c.command));
        EXPECT_FALSE(done.timed_out) << c.command;
        EXPECT_EQ(done.status.code, c.code) << c.command;
        EXPECT_EQ(done.status.signal, c.signal) << c.command;
        EXPECT_EQ(done.out.kept, c.out) << c.command;
        EXPECT_EQ(done.err.kept, c.err) << c.command;
        EXPECT_TRUE(reaped(done.pid)) << c.command;
    }
}

TEST(ChildProcess, DeadlineKillsTheWholeGroupAndReapsTheChild) {
    Runtime rt(2, 1);
    const auto started = std::chrono::steady_clock::now();
    // The shell leaves a second sleep in the background: it must go with the shell.
    auto done = run(rt, shell("sleep 5 & sleep 5"), 300ms);
    EXPECT_TRUE(done.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "waited for the command instead of the deadline";
    EXPECT_EQ(done.status.signal, SIGKILL);
    EXPECT_TRUE(reaped(done.pid));
    EXPECT_TRUE(testing::group_ends(done.pid));
}

// A shell that has ended is done, though a process it left still holds its output open: it
// answers with what it printed and its status, well before the limit. What it left behind ends
// with it, as at a time-out, where a process that moved to a session of its own goes too.
TEST(ChildProcess, WhatAnEndedOrTimedOutCommandLeftBehindEndsWithIt) {
    Runtime rt(2, 1);
    testing::TempDir dir;
    const auto pid_file = dir / "pid";
    struct Case {
        const char* what;
        std::string command;
        std::chrono::milliseconds limit;
        bool timed_out;
        int code, signal;
        const char* out;
    };
    const std::vector<Case> cases{
        {"a background child holding the output", "sleep 1000 & " + testing::note_pid(pid_file, "$!") + "; echo x", 3s,
         false, 0, 0, "x\n"},
        {"the same with an exit status", "sleep 1000 & " + testing::note_pid(pid_file, "$!") + "; exit 4", 3s, false, 4,
         0, ""},
        {"a grandchild in a session of its own at the time-out",
         testing::setsid_sleeper(pid_file) + "while [ ! -e " + pid_file.string() + " ]; do sleep 0.01; done; sleep 1000",
         3s, true, 0, SIGKILL, ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(pid_file);
        const auto started = std::chrono::steady_clock::now();
        auto done = run(rt, shell(c.command), c.limit);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(done.timed_out, c.timed_out) << c.what;
        EXPECT_EQ(done.status.code, c.code) << c.what;
        EXPECT_EQ(done.status.signal, c.signal) << c.what;
        EXPECT_EQ(done.out.kept, c.out) << c.what;
        if (!c.timed_out) {
            EXPECT_LT(took, c.limit - 500ms) << c.what << ": waited for the limit";
        }
        EXPECT_TRUE(reaped(done.pid)) << c.what;
        EXPECT_TRUE(testing::ends_or_is_killed(testing::wait_for_pid_file(pid_file))) << c.what << ": left running";
    }
}

TEST(ChildProcess, ReadsBothPipesWhileWaitingAndKeepsOnlyTheCap) {
    Runtime rt(2, 1);
    // Standard error fills first: a reader that waited on standard output alone would hang.
    auto done = run(rt, shell("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o"),
                    std::nullopt, 64 * 1024);
    EXPECT_EQ(done.status.code, 0);
    for (const CapturedStream* s : {&done.out, &done.err}) {
        EXPECT_EQ(s->kept.size(), 64u * 1024u);
        EXPECT_EQ(s->total_bytes, 1048576u);
        EXPECT_EQ(s->dropped_chars, 1048576u - 64u * 1024u);
        EXPECT_TRUE(s->cut());
    }
    EXPECT_EQ(done.out.kept.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(done.err.kept.find_first_not_of('e'), std::string::npos);
}

TEST(ChildProcess, ChildSeesOnlyItsStandardStreamsAndDefaultSignals) {
    Runtime rt(2, 1);
    // As the program does at start; the child must not inherit it.
    struct sigaction old {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(leaked, 3);
    const std::string fd = std::to_string(leaked);
    auto done = run(rt, shell("if [ -e /proc/self/fd/" + fd + " ]; then echo open; else echo closed; fi; "
                              "sed -n 's/^SigIgn:\t//p' /proc/self/status"));
    ::close(leaked);
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_EQ(done.out.kept.rfind("closed\n", 0), 0u) << done.out.kept;
    const unsigned long long ignored = std::stoull(done.out.kept.substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << done.out.kept;
}

TEST(ChildProcess, ChildLeadsItsOwnProcessGroupAndReadsEmptyInput) {
    Runtime rt(2, 1);
    auto done = run(rt, shell("cat; awk '{print $5}' /proc/$$/stat"));
    EXPECT_EQ(std::stoi(done.out.kept), done.pid);
    EXPECT_NE(done.pid, ::getpgrp());
}

TEST(ChildProcess, StartFailsWithTheSystemsMessage) {
    Runtime rt(2, 1);
    struct Case {
        const char* program;
        const char* dir;
        const char* error;
    };
    for (auto c : std::initializer_list<Case>{
             {"/bin/sh", "/nonexistent-velmora-dir", "Could not start /bin/sh in /nonexistent-velmora-dir: No such file or directory."},
             {"velmora-no-such-program", "", "Could not start velmora-no-such-program: No such file or directory."},
         }) {
        ChildOptions o;
        o.program = c.program;
        o.working_dir = c.dir;
        auto r = run_task(rt, run_child(o, std::nullopt));
        ASSERT_FALSE(r.has_value()) << c.program;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(ChildProcess, EnvironmentEntriesLieOverTheInheritedOnes) {
    Runtime rt(2, 1);
    ::setenv("VELMORA_PROBE_INHERITED", "inherited", 1);
    using Env = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        Env env;
        const char* out;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"added", {{"VELMORA_PROBE", "one"}}, "one|inherited"},
             {"replacing an inherited one", {{"VELMORA_PROBE_INHERITED", "mine"}}, "|mine"},
             {"the later of two", {{"VELMORA_PROBE", "first"}, {"VELMORA_PROBE", "second"}}, "second|inherited"},
             {"unusable names left out", {{"VELMORA_PROBE=x", "y"}, {"", "z"}}, "|inherited"},
             {"an empty value", {{"VELMORA_PROBE", ""}, {"VELMORA_PROBE_INHERITED", ""}}, "|"},
         }) {
        ChildOptions o = shell("printf '%s|%s' \"$VELMORA_PROBE\" \"$VELMORA_PROBE_INHERITED\"");
        o.env = c.env;
        EXPECT_EQ(run(rt, o).out.kept, c.out) << c.what;
    }
    ::unsetenv("VELMORA_PROBE_INHERITED");
}

TEST(ChildProcess, AProgramIsLookedUpOnThePathTheEnvironmentSets) {
    Runtime rt(2, 1);
    testing::TempDir dir;
    const auto script = dir / "velmora-probe-program";
    testing::write_text_file(script, "#!/bin/sh\necho found\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    ChildOptions o;
    o.program = "velmora-probe-program";
    o.env = {{"PATH", "/nonexistent-velmora-dir::" + dir.path().string()}};
    EXPECT_EQ(run(rt, o).out.kept, "found\n");

    o.env = {{"PATH", "/nonexistent-velmora-dir"}};
    auto missing = run_task(rt, run_child(o, std::nullopt));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Could not start velmora-probe-program: No such file or directory.");

    // A program named by its path is not looked up at all.
    o.program = script.string();
    EXPECT_EQ(run(rt, o).out.kept, "found\n");
}

TEST(ChildProcess, DroppingARunningChildEndsItsGroup) {
    Runtime rt(2, 1);
    pid_t pid = -1;
    {
        auto child = ChildProcess::start(rt.executor(), shell("sleep 30 & sleep 30"));
        ASSERT_TRUE(child.has_value()) << child.error();
        pid = child->pid();
    }
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(testing::group_ends(pid));
}

Task<std::vector<std::string>> echo_lines(ChildProcess& child, std::string input, size_t max_line) {
    co_await asio::async_write(*child.stdin_pipe(), asio::buffer(input), asio::use_awaitable);
    child.close_stdin();
    LineReader reader(*child.stdout_pipe(), max_line);
    std::vector<std::string> lines;
    while (auto line = co_await reader.next_line()) lines.push_back(*line);
    co_await child.wait();
    co_return lines;
}

TEST(ChildProcess, LineReaderGivesLinesAndCutsAnOverlongOne) {
    Runtime rt(2, 1);
    auto strand = asio::make_strand(rt.context());
    ChildOptions o;
    o.program = "cat";
    o.stdin_stream = ChildStream::pipe;
    auto child = ChildProcess::start(strand, o);
    ASSERT_TRUE(child.has_value()) << child.error();
    auto lines = run_task(rt, asio::co_spawn(strand, echo_lines(*child, "one\nabcdefghijklmnop\n\ntwo\nlast", 10),
                                             asio::use_awaitable));
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "abcdefghij", "", "two", "last"}));
    EXPECT_TRUE(child->reaped());
}

TEST(ChildProcess, DetachedProgramHasItsOwnSessionAndIsReapedWhenItEnds) {
    Runtime rt(2, 1);
    ChildOptions o;
    o.program = "sleep";
    o.args = {"30"};
    auto pid = start_detached(rt, o);
    ASSERT_TRUE(pid.has_value()) << pid.error();
    testing::ProcStat st;
    ASSERT_TRUE(testing::read_proc_stat(*pid, st));
    EXPECT_EQ(st.session, *pid);
    for (int fd : {0, 1, 2}) {
        char target[64] = {};
        ASSERT_GT(::readlink(("/proc/" + std::to_string(*pid) + "/fd/" + std::to_string(fd)).c_str(), target,
                             sizeof target - 1),
                  0);
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
    ::kill(*pid, SIGKILL);
    // The runtime's reaper takes it; the deadline only keeps a broken test from hanging.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!reaped(*pid) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(reaped(*pid));
}

// A child asked to die with its parent goes when the thread that started it ends (for the
// program, its end), even though nothing kills it: a crash leaves no server behind. It still gets
// its streams, working folder and environment as a spawned child does.
TEST(ChildProcess, DieWithParentEndsTheChildWithTheStartingThread) {
    Runtime rt(2, 1);
    testing::TempDir dir;
    ChildOptions options = shell("pwd > out; printf \"%s\" \"$MARK\" >> out; exec sleep 30");
    options.working_dir = dir.path().string();
    options.env = {{"MARK", "here"}};
    options.die_with_parent = true;
    std::optional<ChildProcess> child;
    std::thread starter([&] {
        auto started = ChildProcess::start(rt.executor(), options);
        ASSERT_TRUE(started.has_value()) << started.error();
        child.emplace(std::move(*started));
    });
    starter.join();
    ASSERT_TRUE(child.has_value());
    const ExitStatus status = run_task(rt, child->wait());
    EXPECT_EQ(status.signal, SIGKILL);
    std::ifstream in(dir / "out");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The shell may not have run at all before the kill; what it wrote is right.
    if (!text.empty()) EXPECT_TRUE(text.starts_with(dir.path().string())) << text;
}

TEST(ChildProcess, DieWithParentReportsAProgramThatCannotStart) {
    Runtime rt(2, 1);
    ChildOptions options;
    options.program = "/nonexistent/program";
    options.die_with_parent = true;
    auto started = ChildProcess::start(rt.executor(), options);
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().find("No such file or directory"), std::string::npos) << started.error();
}

}  // namespace
}  // namespace velmora
