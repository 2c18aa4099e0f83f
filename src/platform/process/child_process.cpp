#include "platform/process/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log.hpp"
#include "util/text.hpp"

extern char** environ;

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;

// How often a kill looks again for processes forked while it signalled the others.
constexpr int kKillWalks = 8;

std::string system_message(int error) { return std::strerror(error); }

// A descriptor closed at the end of the scope unless handed on.
struct OwnedFd {
    int fd = -1;
    OwnedFd() = default;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    OwnedFd& operator=(OwnedFd&&) = delete;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

struct Pipe {
    OwnedFd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("Could not create a pipe: " + system_message(errno) + ".");
    return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// posix_spawn's three parts, released whatever happens.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

bool usable_env_entry(const std::pair<std::string, std::string>& entry) {
    const auto& [name, value] = entry;
    return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos &&
           value.find('\0') == std::string::npos;
}

// The inherited environment with the options' entries laid over it, as "NAME=value" texts.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> out;
    auto replaced = [&](std::string_view variable) {
        const std::string_view name = variable.substr(0, variable.find('='));
        for (const auto& entry : entries)
            if (usable_env_entry(entry) && entry.first == name) return true;
        return false;
    };
    for (char** e = environ; e && *e; ++e)
        if (!replaced(*e)) out.emplace_back(*e);
    for (const auto& entry : entries) {
        if (!usable_env_entry(entry)) continue;
        // A later entry of the same name wins, as it would in a shell.
        std::erase_if(out, [&](const std::string& v) { return v.starts_with(entry.first + "="); });
        out.push_back(entry.first + "=" + entry.second);
    }
    return out;
}

// The PATH the options set, when they set one.
std::optional<std::string> path_entry(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::optional<std::string> path;
    for (const auto& entry : entries)
        if (usable_env_entry(entry) && entry.first == "PATH") path = entry.second;
    return path;
}

// The first executable file named `program` in the folders of `path`; an empty folder is the
// current one, as for the shell.
std::optional<std::string> find_on_path(const std::string& program, std::string_view path) {
    for (size_t start = 0;;) {
        const size_t colon = path.find(':', start);
        std::string dir(path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        start = colon + 1;
    }
}

// fork and exec for a child that must die with this program: PR_SET_PDEATHSIG can only be set
// in the child itself. Between fork and exec the child calls only async-signal-safe functions.
// Answers 0 or the errno of what failed (the child reports a failed chdir or exec through a
// close-on-exec pipe, which reads empty once the exec succeeded).
int fork_and_exec(pid_t& pid, const std::string& executable, char* const* argv, char* const* envp,
                  const std::array<int, 3>& streams, const ChildOptions& options) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    OwnedFd report_read(report[0]), report_write(report[1]);
    const pid_t parent = ::getpid();
    const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
    const bool session = options.new_session;
    const pid_t child = ::fork();
    if (child < 0) return errno;
    if (child == 0) {
        auto fail_child = [&](int error) {
            (void)!::write(report_write.fd, &error, sizeof error);
            ::_exit(127);
        };
        if (session) ::setsid();
        else ::setpgid(0, 0);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(errno);
        // The parent may have ended before the signal was asked for.
        if (::getppid() != parent) ::_exit(127);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int target = 0; target < 3; ++target) {
            const int from = streams[static_cast<size_t>(target)];
            if (from < 0) continue;
            if (from == target) ::fcntl(target, F_SETFD, 0);
            else if (::dup2(from, target) < 0) fail_child(errno);
        }
        // Everything else closes at exec; the report pipe stays usable until then.
        if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
            for (int fd = 3; fd < 65536; ++fd)
                if (fd != report_write.fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        if (dir && ::chdir(dir) != 0) fail_child(errno);
        ::execve(executable.c_str(), argv, envp);
        fail_child(errno);
    }
    ::close(report_write.release());
    int error = 0;
    ssize_t n;
    while ((n = ::read(report_read.fd, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof error) && error != 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return error;
    }
    pid = child;
    return 0;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

ExitStatus status_of(const siginfo_t& info) {
    ExitStatus s;
    if (info.si_code == CLD_EXITED) s.code = info.si_status;
    else s.signal = info.si_status;
    s.core_dumped = info.si_code == CLD_DUMPED;
    return s;
}

Task<void> reap_in_background(ChildProcess child) {
    // Let go first: if the runtime ends before the program does, dropping this frame must not
    // kill a program the user started.
    child.let_go();
    co_await child.wait();
}

// Adds what one read gave, keeping at most `cap` bytes and counting the rest.
void keep_bytes(CapturedStream& got, const char* data, size_t n, size_t cap) {
    got.total_bytes += n;
    const size_t keep = got.kept.size() < cap ? std::min(n, cap - got.kept.size()) : 0;
    got.kept.append(data, keep);
    for (size_t i = keep; i < n; ++i)
        if ((static_cast<unsigned char>(data[i]) & 0xC0) != 0x80) ++got.dropped_chars;
}

// Reads the pipe to its end into `got`: what came stays there also when the read is cancelled.
Task<void> capture_into(asio::posix::stream_descriptor& pipe, size_t cap, CapturedStream& got) {
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        boost::system::error_code ec;
        const size_t n = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0) keep_bytes(got, buffer.data(), n, cap);
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return;  // end of stream, or the pipe failed: what came so far is the output
    }
}

// What is in the pipe already, without waiting for more; bounded, as a writer may go on.
void take_ready(asio::posix::stream_descriptor* pipe, size_t cap, CapturedStream& got) {
    if (!pipe) return;
    boost::system::error_code ec;
    pipe->non_blocking(true, ec);
    if (ec) return;
    std::array<char, 64 * 1024> buffer;
    for (int reads = 0; reads < 64; ++reads) {
        const size_t n = pipe->read_some(asio::buffer(buffer), ec);
        if (n > 0) keep_bytes(got, buffer.data(), n, cap);
        if (ec) return;
    }
}

// Both output pipes read to their end (reading one alone could leave the child blocked on the
// other one full).
Task<void> collect_streams(ChildProcess& child, CompletedChild& done, size_t cap) {
    auto* out = child.stdout_pipe();
    auto* err = child.stderr_pipe();
    if (out && err) co_await (capture_into(*out, cap, done.out) && capture_into(*err, cap, done.err));
    else if (out) co_await capture_into(*out, cap, done.out);
    else if (err) co_await capture_into(*err, cap, done.err);
}

// A child's exit and when it was seen.
struct SeenExit {
    std::optional<ExitStatus> status;
    std::chrono::steady_clock::time_point at;
};

// The child's exit, then the grace its output pipes have to close.
Task<void> exit_then_grace(ChildProcess& child, SeenExit& seen, std::chrono::milliseconds grace) {
    const ExitStatus status = co_await child.exited();
    seen.at = std::chrono::steady_clock::now();
    seen.status = status;
    co_await sleep_for(grace);
}

Task<void> wait_until(asio::steady_timer& timer) {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, asio::posix::stream_descriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(o.status_),
      descendants_(std::move(o.descendants_)),
      reaped_(o.reaped_),
      let_go_(o.let_go_) {
    o.pidfd_.reset();
    o.stdin_.reset();
    o.stdout_.reset();
    o.stderr_.reset();
}

ChildProcess::~ChildProcess() {
    if (pid_ < 0 || reaped_ || let_go_) return;
    signal_all(SIGKILL);
    reap_now();
}

Result<ChildProcess> ChildProcess::start(const asio::any_io_executor& executor, const ChildOptions& options) {
    SpawnSetup setup;
    std::optional<Pipe> in, out, err;
    // The descriptors a forked child puts in place of its standard streams.
    std::array<int, 3> fork_streams{-1, -1, -1};
    std::array<OwnedFd, 3> null_streams;
    auto add_stream = [&](ChildStream kind, int target, bool child_reads, std::optional<Pipe>& pipe) -> Result<void> {
        if (kind == ChildStream::null) {
            if (options.die_with_parent) {
                null_streams[target].fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
                if (null_streams[target].fd < 0) return fail("Could not open /dev/null: " + system_message(errno) + ".");
                fork_streams[target] = null_streams[target].fd;
                return {};
            }
            posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
            return {};
        }
        auto p = make_pipe();
        if (!p) return fail(p.error());
        pipe.emplace(std::move(*p));
        fork_streams[target] = child_reads ? pipe->read.fd : pipe->write.fd;
        // dup2 clears close-on-exec on the copy only; both originals close at exec.
        posix_spawn_file_actions_adddup2(&setup.actions, child_reads ? pipe->read.fd : pipe->write.fd, target);
        return {};
    };
    if (auto r = add_stream(options.stdin_stream, 0, true, in); !r) return fail(r.error());
    if (auto r = add_stream(options.stdout_stream, 1, false, out); !r) return fail(r.error());
    if (auto r = add_stream(options.stderr_stream, 2, false, err); !r) return fail(r.error());
    // Descriptors other libraries opened without close-on-exec must not leak into the child
    // (a leaked pipe end would also keep another child's output from ever closing).
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (!options.working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir.c_str());

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    posix_spawnattr_setflags(&setup.attr, flags);
    sigset_t none, all;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    // An ignored signal stays ignored across exec: SIGPIPE, which this program ignores, must
    // reach the child at its default again (or `yes | head` would never end).
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&setup.attr, &all);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // posix_spawnp searches this program's PATH, so a PATH of the child's own is searched here.
    std::string executable = options.program;
    bool searched = false;
    if (auto path = path_entry(options.env); path && options.program.find('/') == std::string::npos) {
        auto found = find_on_path(options.program, *path);
        if (!found) return fail("Could not start " + options.program + ": " + system_message(ENOENT) + ".");
        executable = std::move(*found);
        searched = true;
    }
    std::vector<std::string> env_texts;
    std::vector<char*> envp;
    if (!options.env.empty()) {
        env_texts = child_environment(options.env);
        for (auto& v : env_texts) envp.push_back(v.data());
        envp.push_back(nullptr);
    }
    char** child_env = options.env.empty() ? environ : envp.data();

    pid_t pid = -1;
    int rc = 0;
    if (options.die_with_parent) {
        if (!searched && options.program.find('/') == std::string::npos) {
            const char* own_path = std::getenv("PATH");
            auto found = find_on_path(options.program, own_path ? own_path : "/usr/local/bin:/usr/bin:/bin");
            if (!found) return fail("Could not start " + options.program + ": " + system_message(ENOENT) + ".");
            executable = std::move(*found);
        }
        rc = fork_and_exec(pid, executable, argv.data(), child_env, fork_streams, options);
    } else {
        rc = searched ? ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attr, argv.data(), child_env)
                      : ::posix_spawnp(&pid, executable.c_str(), &setup.actions, &setup.attr, argv.data(), child_env);
    }
    if (rc != 0) {
        std::string where = options.working_dir.empty() ? "" : " in " + options.working_dir;
        return fail("Could not start " + options.program + where + ": " + system_message(rc) + ".");
    }
    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        const int e = errno;
        // Without a pidfd the child could only be reaped by blocking; end it at once instead.
        ::kill(-pid, SIGKILL);
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
        return fail("Could not watch the started " + options.program + ": " + system_message(e) + ".");
    }
    ChildProcess child(pid, asio::posix::stream_descriptor(executor, pidfd));
    if (in) child.stdin_.emplace(executor, in->write.release());
    if (out) child.stdout_.emplace(executor, out->read.release());
    if (err) child.stderr_.emplace(executor, err->read.release());
    return child;
}

Task<ExitStatus> ChildProcess::wait() {
    const ExitStatus status = co_await exited();
    reap();
    co_return status;
}

Task<ExitStatus> ChildProcess::exited() {
    if (status_) co_return *status_;
    for (;;) {
        siginfo_t info{};
        // WNOHANG first: the pidfd may have been readable before this wait began.
        const int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_->native_handle()), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && info.si_pid != 0) {
            status_ = status_of(info);
            co_return *status_;
        }
        if (rc != 0 && errno != EINTR) {
            // Reaped by someone else after all: gone, with its status lost.
            log_line("process", "child " + std::to_string(pid_) + " was reaped elsewhere");
            status_ = ExitStatus{-1, 0};
            reaped_ = true;
            pidfd_.reset();
            co_return *status_;
        }
        if (rc != 0) continue;
        co_await pidfd_->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
}

void ChildProcess::reap() {
    if (!status_ || reaped_) return;
    reap_now();
}

void ChildProcess::reap_now() {
    if (reaped_ || !pidfd_) return;
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_->native_handle()), &info, WEXITED)) != 0 && errno == EINTR) {
    }
    if (!status_) status_ = rc == 0 ? status_of(info) : ExitStatus{-1, 0};
    reaped_ = true;
    pidfd_.reset();
}

void ChildProcess::signal_all(int signal_number) {
    if (pid_ < 0 || reaped_) return;
    // Found before the signal: a parent that ends of it gives its children to another parent,
    // and only the group or session they are in still tells where they came from.
    collect_descendants(pid_, read_process_table(), descendants_);
    ::kill(-pid_, signal_number);
    // The group's own were reached through the group; only a kill goes to them twice, as a
    // process may have left the group since the walk.
    const pid_t reached = signal_number == SIGKILL ? -1 : pid_;
    for (const SeenProcess& p : descendants_) signal_if_same(p, signal_number, reached);
    if (signal_number != SIGKILL) return;
    // A process may have forked between the walk and its kill; a killed one forks no more.
    for (int round = 0; round < kKillWalks; ++round) {
        const size_t before = descendants_.size();
        if (collect_descendants(pid_, read_process_table(), descendants_) == 0) break;
        for (size_t i = before; i < descendants_.size(); ++i) signal_if_same(descendants_[i], SIGKILL);
    }
}

Result<pid_t> start_detached(Runtime& runtime, ChildOptions options) {
    options.new_session = true;
    options.stdin_stream = options.stdout_stream = options.stderr_stream = ChildStream::null;
    auto child = ChildProcess::start(asio::make_strand(runtime.context()), options);
    if (!child) return fail(child.error());
    const pid_t pid = child->pid();
    runtime.spawn(reap_in_background(std::move(*child)));
    return pid;
}

Task<CapturedStream> capture_stream(asio::posix::stream_descriptor& pipe, size_t cap) {
    CapturedStream got;
    co_await capture_into(pipe, cap, got);
    co_return got;
}

Task<Result<CompletedChild>> run_child(ChildOptions options,
                                       std::optional<std::chrono::steady_clock::duration> deadline,
                                       size_t capture_cap, std::chrono::milliseconds pipe_grace) {
    auto executor = co_await asio::this_coro::executor;
    auto started = ChildProcess::start(executor, options);
    if (!started) co_return fail(started.error());
    ChildProcess child = std::move(*started);
    CompletedChild done;
    done.pid = child.pid();
    // The child is reaped only at the end: until then its group can be killed without any risk
    // of hitting a process that took over its number.
    asio::steady_timer timer(executor);
    if (deadline) timer.expires_after(*deadline);
    else timer.expires_at(std::chrono::steady_clock::time_point::max());
    SeenExit seen;
    const auto first = co_await (collect_streams(child, done, capture_cap) ||
                                 exit_then_grace(child, seen, pipe_grace) || wait_until(timer));
    if (first.index() == 0 && !seen.status) {
        // Both streams closed while the child runs on: it is done when it exits.
        auto second = co_await (child.exited() || wait_until(timer));
        if (second.index() == 0) seen = {std::get<0>(second), std::chrono::steady_clock::now()};
    }
    // An exit first seen after the deadline is no answer in time: on a busy machine the child
    // may have ended before this task got to look, even at a limit of zero.
    if (seen.status && seen.at < timer.expiry()) {
        done.status = *seen.status;
        if (first.index() != 0) {
            // The command ended, but a process it left (in the background, or one that left its
            // group) holds its output open: the command's answer is what it printed. What it
            // left goes, as at a time-out, and then what is in the pipes already is taken.
            child.signal_all(SIGKILL);
            take_ready(child.stdout_pipe(), capture_cap, done.out);
            take_ready(child.stderr_pipe(), capture_cap, done.err);
        }
    } else {
        done.timed_out = true;
        // The whole group and what left it, so that what the shell started goes too; then the
        // child is reaped here, not left behind as a zombie or as a process running unseen.
        child.signal_all(SIGKILL);
        done.status = co_await child.exited();
        done.out = {};
        done.err = {};
    }
    child.reap();
    co_return done;
}

Task<Result<CompletedChild>> run_child(ChildOptions options,
                                       std::optional<std::chrono::steady_clock::duration> deadline,
                                       size_t capture_cap) {
    const std::chrono::milliseconds grace = kExitedPipeGrace;
    co_return co_await run_child(std::move(options), deadline, capture_cap, grace);
}

std::chrono::steady_clock::duration command_time_limit(uint64_t timeout_ms) {
    using namespace std::chrono;
    constexpr auto kThirtyYears = duration_cast<milliseconds>(hours(24) * 365 * 30);
    if (timeout_ms >= static_cast<uint64_t>(kThirtyYears.count())) return kThirtyYears;
    return milliseconds(static_cast<int64_t>(timeout_ms));
}

Task<Result<CompletedChild>> command_with_timeout(ChildOptions options, uint64_t timeout_ms, size_t capture_cap,
                                                  std::chrono::milliseconds pipe_grace) {
    const std::optional<std::chrono::steady_clock::duration> limit = command_time_limit(timeout_ms);
    co_return co_await run_child(std::move(options), limit, capture_cap, pipe_grace);
}

Task<Result<CompletedChild>> command_with_timeout(ChildOptions options, uint64_t timeout_ms, size_t capture_cap) {
    const std::chrono::milliseconds grace = kExitedPipeGrace;
    co_return co_await command_with_timeout(std::move(options), timeout_ms, capture_cap, grace);
}

Task<std::optional<std::string>> LineReader::next_line() {
    auto line = co_await next_raw_line();
    if (line && lossy_ && !is_valid_utf8(*line)) *line = utf8_lossy(*line);
    co_return line;
}

Task<std::optional<std::string>> LineReader::next_raw_line() {
    for (;;) {
        const auto nl = buffer_.find('\n', searched_);
        searched_ = nl == std::string::npos ? buffer_.size() : 0;
        if (skipping_) {
            // The rest of a line that was returned cut.
            if (nl != std::string::npos) {
                buffer_.erase(0, nl + 1);
                skipping_ = false;
                continue;
            }
            buffer_.clear();
            searched_ = 0;
        } else if (nl != std::string::npos) {
            last_cut_ = nl > max_line_;
            std::string line = buffer_.substr(0, std::min(nl, max_line_));
            buffer_.erase(0, nl + 1);
            co_return line;
        } else if (buffer_.size() >= max_line_) {
            last_cut_ = true;
            std::string line = buffer_.substr(0, max_line_);
            buffer_.erase(0, max_line_);
            searched_ = buffer_.size();
            skipping_ = true;
            co_return line;
        }
        if (eof_) {
            if (buffer_.empty() || skipping_) co_return std::nullopt;
            last_cut_ = false;
            std::string line = std::move(buffer_);
            buffer_.clear();
            searched_ = 0;
            co_return line;
        }
        std::array<char, 16 * 1024> chunk;
        boost::system::error_code ec;
        const size_t n = co_await pipe_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        buffer_.append(chunk.data(), n);
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) eof_ = true;
    }
}

}  // namespace velmora
