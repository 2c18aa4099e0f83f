#pragma once
// What the tests see of processes through /proc, and a child that runs a shell command.
#include <sys/types.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/child_process.hpp"

namespace velmora::testing {

// A child that runs `command` through /bin/sh -c.
inline ChildOptions shell(std::string command) {
    ChildOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(command)};
    return o;
}

struct ProcStat {
    char state = '?';
    pid_t pgrp = -1;
    pid_t session = -1;
    unsigned long utime = 0;  // CPU time spent in user mode, in clock ticks
};

// Fields of /proc/<pid>/stat; false when the process is gone.
inline bool read_proc_stat(pid_t pid, ProcStat& out) {
    std::string text;
    try {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return false;  // it went while being read (the read fails with "No such process")
    }
    // The command name may hold spaces and parentheses; the fields start after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    char state = '?';
    long ppid = 0, pgrp = 0, session = 0;
    unsigned long utime = 0;
    const int read = std::sscanf(text.c_str() + close + 1, " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %lu", &state, &ppid,
                                 &pgrp, &session, &utime);
    if (read < 4) return false;
    out = {state, static_cast<pid_t>(pgrp), static_cast<pid_t>(session), utime};
    return true;
}

// The processes of a group that still run. Zombies count as gone: the orphans of a killed group
// wait there for init to reap them, which is not this process's to do.
inline std::vector<pid_t> live_group_members(pid_t pgrp) {
    std::vector<pid_t> found;
    DIR* dir = ::opendir("/proc");
    if (!dir) return found;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end != '\0' || pid <= 0) continue;
        ProcStat st;
        if (read_proc_stat(static_cast<pid_t>(pid), st) && st.pgrp == pgrp && st.state != 'Z' && st.state != 'X')
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return found;
}

// The resident memory of a process in bytes (VmRSS of /proc/<pid>/status); 0 when it is gone.
inline size_t resident_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("VmRSS:")) continue;
        return static_cast<size_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;  // in kB
    }
    return 0;
}

// A killed process takes a moment to die: true once the group has no running process left.
// The deadline only keeps a broken test from hanging.
inline bool group_ends(pid_t pgrp, std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    const auto give_up = std::chrono::steady_clock::now() + deadline;
    while (!live_group_members(pgrp).empty()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The same for one process.
inline bool process_ends(pid_t pid, std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    const auto give_up = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        ProcStat st;
        if (!read_proc_stat(pid, st) || st.state == 'Z' || st.state == 'X') return true;
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Shell words that write a process number (the shell's own by default) to `file` whole: beside
// it first, then moved into place, so a reader never sees it half written.
inline std::string note_pid(const std::filesystem::path& file, const std::string& number = "$$") {
    return "echo " + number + " > " + file.string() + ".part && mv " + file.string() + ".part " + file.string();
}

// Shell words that start, in the background, a process that leaves the group for a session of
// its own (setsid), notes its number in `file` and sleeps.
inline std::string setsid_sleeper(const std::filesystem::path& file) {
    return "setsid sh -c '" + note_pid(file) + "; exec sleep 1000' & ";
}

// The number note_pid wrote; -1 when none came in time (the deadline only keeps a broken test
// from hanging).
inline pid_t wait_for_pid_file(const std::filesystem::path& file,
                               std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) {
    const auto give_up = std::chrono::steady_clock::now() + deadline;
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > give_up) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(file);
    long pid = -1;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// True once the process is gone; one still running after the wait is killed, so that a failing
// test leaves nothing behind.
inline bool ends_or_is_killed(pid_t pid) {
    if (pid <= 0) return false;
    if (process_ends(pid)) return true;
    ::kill(pid, SIGKILL);
    return false;
}

}  // namespace velmora::testing
