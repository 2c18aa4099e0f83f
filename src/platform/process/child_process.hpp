#pragma once
// The program's one way of starting child processes. The child runs in a process group of its
// own (or a session of its own), sees only its three standard streams, and is reaped through a
// pidfd awaited on the runtime: never through waitpid(-1) or a SIGCHLD handler, because GLib and
// WebKitGTK reap children of their own in this process. Ending a child ends what it started too,
// also what left its group (process_tree).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/async/runtime.hpp"
#include "platform/process/process_tree.hpp"
#include "util/result.hpp"

namespace velmora {

enum class ChildStream {
    null,  // /dev/null: reads see end of input, writes vanish
    pipe,  // a pipe to this process, read or written on the runtime
};

struct ChildOptions {
    // Looked up in PATH when it holds no slash; it is also the child's argv[0].
    std::string program;
    std::vector<std::string> args;
    // Empty: the child starts in this program's current folder.
    std::string working_dir;
    // Set in the child's environment over the inherited one: an entry replaces an inherited
    // variable of the same name. When it sets PATH, a program without a slash is looked up on
    // that PATH rather than on this program's. Entries whose name is empty or holds "=", or
    // that hold a NUL byte, cannot be put in an environment and are left out.
    std::vector<std::pair<std::string, std::string>> env;
    ChildStream stdin_stream = ChildStream::null;
    ChildStream stdout_stream = ChildStream::pipe;
    ChildStream stderr_stream = ChildStream::pipe;
    // A session of its own (no controlling terminal, out of reach of our terminal's signals)
    // instead of only a process group of its own. Either way the child leads its group.
    bool new_session = false;
    // The child is killed (SIGKILL) when the thread that started it ends, which for a runtime
    // worker is the end of the program, also after a crash. Such a child is started with fork
    // and exec rather than posix_spawn, as the signal has to be asked for in the child.
    bool die_with_parent = false;
};

struct ExitStatus {
    int code = 0;    // the exit status when the child exited on its own
    int signal = 0;  // the signal that ended it; 0 when it exited on its own
    bool core_dumped = false;  // the signal left a core file
};

class ChildProcess {
public:
    // Starts the child with the inherited environment and the options' entries, the signal
    // dispositions reset to their defaults and every descriptor other than its standard streams
    // closed. Fails with a
    // sentence holding the system's message, also when the program cannot be executed or the
    // working folder cannot be entered.
    static Result<ChildProcess> start(const asio::any_io_executor& executor, const ChildOptions& options);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    // A child that was neither reaped nor let go is killed with its whole group and everything
    // it started (signal_all), and reaped.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool reaped() const { return reaped_; }

    // The pipes asked for in the options (nullptr for a null stream).
    asio::posix::stream_descriptor* stdin_pipe() { return stdin_ ? &*stdin_ : nullptr; }
    asio::posix::stream_descriptor* stdout_pipe() { return stdout_ ? &*stdout_ : nullptr; }
    asio::posix::stream_descriptor* stderr_pipe() { return stderr_ ? &*stderr_ : nullptr; }
    // The child then reads end of input.
    void close_stdin() { stdin_.reset(); }

    // Waits for the child to end and reaps it; at once when it was reaped before. Cancellable.
    Task<ExitStatus> wait();
    // Waits for the child to end but leaves it unreaped: until reap(), its number (and so its
    // group's) cannot pass to another process, and signal_all stays safe. Cancellable.
    Task<ExitStatus> exited();
    // Reaps a child that exited() reported; nothing otherwise.
    void reap();

    // Signals every process of the child's group and every process the child started that left
    // the group (a session of its own, a parent that ended), also after the child itself ended,
    // while it is not reaped; nothing once it was, as its number may then belong to another
    // process. What one call finds is remembered for the next, so a parent ended by the first
    // signal does not hide its children from the second. A kill looks again until no new process
    // turns up, as one may fork while the others are signalled.
    void signal_all(int signal_number);

    // The destructor then leaves the child running (a detached program outlives its owner).
    void let_go() { let_go_ = true; }

private:
    ChildProcess(pid_t pid, asio::posix::stream_descriptor pidfd);
    void reap_now();

    pid_t pid_ = -1;
    std::optional<asio::posix::stream_descriptor> pidfd_;
    std::optional<asio::posix::stream_descriptor> stdin_, stdout_, stderr_;
    std::optional<ExitStatus> status_;  // once it ended
    std::vector<SeenProcess> descendants_;  // found by signal_all
    bool reaped_ = false;
    bool let_go_ = false;
};

// Starts a program detached from this one: a session of its own, all three standard streams on
// /dev/null. Answers as soon as the program runs (a program that cannot be executed fails here);
// a task on the runtime reaps it whenever it ends, and the program outlives this one.
Result<pid_t> start_detached(Runtime& runtime, ChildOptions options);

// What one stream of a child gave: the first `cap` bytes, and how much came in all.
struct CapturedStream {
    std::string kept;
    uint64_t total_bytes = 0;
    // Characters of UTF-8 text beyond the kept bytes (the bytes that begin a character).
    uint64_t dropped_chars = 0;
    bool cut() const { return total_bytes > kept.size(); }
};

inline constexpr size_t kDefaultCaptureCap = 4u * 1024u * 1024u;

// Reads the pipe to its end, keeping at most `cap` bytes and counting the rest.
Task<CapturedStream> capture_stream(asio::posix::stream_descriptor& pipe, size_t cap = kDefaultCaptureCap);

struct CompletedChild {
    pid_t pid = -1;  // also the number of its process group
    bool timed_out = false;
    ExitStatus status;
    CapturedStream out, err;
};

// How long the output pipes of a child that has exited may stay open before what holds them
// (a process it left in the background) is no longer waited for.
inline constexpr std::chrono::milliseconds kExitedPipeGrace{200};

// Runs a child to its end: both output pipes are read while it runs, so a child that writes
// more than a pipe holds never blocks. It is done when the child has exited and both its
// streams have closed, or when it has exited and its streams are still open `pipe_grace` later:
// then what it printed so far is its output, and what it left running in its group (or started
// elsewhere, signal_all) is killed. At the deadline (none: no limit) a child that has not exited
// is killed with its whole group and everything it started, and reaped before this returns
// with timed_out set and no output; no process of the group keeps running on its own. Fails
// only when the child cannot be started.
Task<Result<CompletedChild>> run_child(ChildOptions options,
                                       std::optional<std::chrono::steady_clock::duration> deadline,
                                       size_t capture_cap, std::chrono::milliseconds pipe_grace);
// The same with the grace of kExitedPipeGrace.
Task<Result<CompletedChild>> run_child(ChildOptions options,
                                       std::optional<std::chrono::steady_clock::duration> deadline,
                                       size_t capture_cap = kDefaultCaptureCap);

// A command's time limit from a count of milliseconds: every 64-bit count is accepted, and one
// that would carry the deadline past what the clock can hold is 30 years instead.
std::chrono::steady_clock::duration command_time_limit(uint64_t timeout_ms);

// run_child of a command with its time limit in milliseconds (command_time_limit).
Task<Result<CompletedChild>> command_with_timeout(ChildOptions options, uint64_t timeout_ms, size_t capture_cap,
                                                  std::chrono::milliseconds pipe_grace);
Task<Result<CompletedChild>> command_with_timeout(ChildOptions options, uint64_t timeout_ms,
                                                  size_t capture_cap = kDefaultCaptureCap);

// Reads a child's output line by line (for programs that talk in lines on their standard
// output). A line longer than max_line bytes is cut there and the rest of it dropped, so one
// endless line cannot grow memory.
class LineReader {
public:
    explicit LineReader(asio::posix::stream_descriptor& pipe, size_t max_line = 16u * 1024u * 1024u,
                        bool utf8_lossy = false)
        : pipe_(pipe), max_line_(max_line), lossy_(utf8_lossy) {}

    // The next line without its line break (a last line without one counts too); none at the
    // end of the stream or on a read error. A line longer than max_line comes back cut to it and
    // its rest is skipped. A reader made utf8_lossy hands out valid UTF-8 only (invalid bytes
    // become U+FFFD, a cut character included), so a program writing other bytes is still read
    // to its end.
    Task<std::optional<std::string>> next_line();
    // Whether the line next_line gave last was cut.
    bool last_line_cut() const { return last_cut_; }

private:
    Task<std::optional<std::string>> next_raw_line();

    asio::posix::stream_descriptor& pipe_;
    size_t max_line_;
    bool lossy_ = false;
    std::string buffer_;
    bool eof_ = false;
    bool skipping_ = false;
    bool last_cut_ = false;
    // How much of buffer_ holds no line break: only what arrives after it is searched, so a long
    // line costs one pass, not one pass per read.
    size_t searched_ = 0;
};

}  // namespace velmora
