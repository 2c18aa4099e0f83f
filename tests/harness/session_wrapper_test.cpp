// The desktop-session wrapper leaves nothing behind: once it returns, no process of the session
// runs (the display server, the bus, the keyring, whatever the command left) and its folder is
// gone, whether the command ended on its own or the wrapper was stopped.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_paths.hpp"

#ifndef VELMORA_PRIVATE_NET_WRAPPER
#define VELMORA_PRIVATE_NET_WRAPPER ""
#endif
#ifndef VELMORA_SESSION_WRAPPER
#define VELMORA_SESSION_WRAPPER ""
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    std::string home;  // the HOME the command saw
    int status = -1;   // the wrapper's exit status, or 128 + the signal that ended it
};

// Runs the wrapper over `sh -c script`; the script's first line of output must be its HOME.
// With `stop`, the wrapper gets SIGTERM as soon as that line arrives.
Outcome run_wrapper(const std::string& script, bool stop) {
    Outcome out;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return out;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    const std::string body = "echo \"$HOME\"; " + script;
    std::vector<char*> argv = {const_cast<char*>(VELMORA_SESSION_WRAPPER), const_cast<char*>("sh"),
                               const_cast<char*>("-c"), const_cast<char*>(body.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return out;
    }
    std::string text;
    char c;
    bool stopped = false;
    while (::read(pipe_fds[0], &c, 1) == 1) {
        if (c == '\n' && out.home.empty()) {
            out.home = text;
            if (stop && !stopped) {
                ::kill(pid, SIGTERM);
                stopped = true;
            }
        }
        text += c;
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
}

// Processes whose environment carries this HOME: everything the session started inherits it.
std::vector<std::string> processes_with_home(const std::string& home) {
    std::vector<std::string> found;
    const std::string entry = "HOME=" + home;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/proc", ec)) {
        const std::string pid = dir.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(dir.path() / "environ", std::ios::binary);
        std::string var;
        while (std::getline(in, var, '\0')) {
            if (var != entry) continue;
            std::ifstream cmd(dir.path() / "cmdline", std::ios::binary);
            std::string name;
            std::getline(cmd, name, '\0');
            found.push_back(pid + " " + name);
            break;
        }
    }
    return found;
}

TEST(WithSession, LeavesNoProcessAndNoFolderBehind) {
    struct Case { const char* name; const char* script; bool stop; int status; };
    for (const auto& c : std::initializer_list<Case>{
             {"the command ends", "exit 3", false, 3},
             // Out of the wrapper's process group and no longer its child.
             {"the command leaves a process behind", "setsid sleep 300 & exit 0", false, 0},
             {"the wrapper is stopped", "sleep 300", true, 143},
         }) {
        const Outcome out = run_wrapper(c.script, c.stop);
        ASSERT_FALSE(out.home.empty()) << c.name;
        EXPECT_EQ(out.status, c.status) << c.name;
        const fs::path folder = fs::path(out.home).parent_path();
        EXPECT_FALSE(fs::exists(folder)) << c.name << ": " << folder;
        const auto left = processes_with_home(out.home);
        EXPECT_TRUE(left.empty()) << c.name << ": " << ::testing::PrintToString(left);
    }
}

// X servers of other sessions on this machine share /tmp/.X11-unix with this one, and the socket
// file of a display number can be taken away while the session runs; a command in a network
// namespace of its own, which has only that file, must still reach the session's own display.
TEST(WithSession, ACommandInAPrivateNetworkReachesTheSessionsDisplayWhateverHappensToTheSharedSocketFile) {
    const std::string script =
        "echo \"$HOME\"; echo \"${DISPLAY#:}\"; while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done; '" +
        std::string(VELMORA_PRIVATE_NET_WRAPPER) +
        "' sh -c 'xkbcomp -xkb \"$DISPLAY\" - >/dev/null 2>&1 && echo reached || echo not reached'";
    const std::string command = std::string(VELMORA_SESSION_WRAPPER) + " sh -c '" + [&] {
        std::string quoted;
        for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted;
    }() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
        if (lines.size() == 2) {
            // What another server's start or end beside this session can do to the file.
            std::error_code ec;
            fs::remove("/tmp/.X11-unix/X" + lines[1], ec);
            std::ofstream(fs::path(lines[0]) / "go");
        }
    }
    const int status = ::pclose(pipe);
    ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
    if (lines[2].starts_with("skipped:")) GTEST_SKIP() << lines[2];
    EXPECT_EQ(lines[2], "reached") << "display :" << lines[1];
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
