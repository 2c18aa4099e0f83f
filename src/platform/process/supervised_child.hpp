#pragma once
// A child process with one owner: started in a process group of its own, its standard error read
// line by line into the log (the last line kept for error texts), its end seen by any number of
// waiters, and a stop that asks before it kills: TERM to the group, a grace, KILL to the group,
// then the reap. Each signal also reaches what the child started outside its group (a process
// that called setsid, or whose parent ended), found through /proc before it is sent. Every child not yet reaped is in a ChildRegistry, which exit walks to stop what
// its owners left running.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/async/runtime.hpp"
#include "platform/process/child_process.hpp"
#include "util/result.hpp"

namespace velmora {

// How long a stopped child has between TERM and KILL when its owner names no other grace.
inline constexpr std::chrono::milliseconds kChildStopGrace{2000};

// Where a child's standard error goes.
struct ChildErrorLog {
    // The tag of its log lines. Empty: the lines are still read (a child must never block on a
    // full pipe) and the last one kept, but none is logged.
    std::string component;
    std::string prefix;  // put before each logged line ("script helper: ")
    // A line that says nothing (a warning the program prints at every start): neither logged
    // nor kept as the last line.
    std::function<bool(std::string_view line)> ignore;
    // The last so many lines are kept (oldest first) for error_tail(); 0 keeps none.
    size_t tail_lines = 0;
    // A longer line keeps its first max_line bytes (the rest is dropped), so a child cannot
    // grow this program's memory with an endless line.
    size_t max_line = 16u * 1024u * 1024u;
    // Bytes that are not UTF-8 become U+FFFD and the reading goes on.
    bool utf8_lossy = false;
};

class ChildRegistry;

namespace detail {
struct SupervisedChildState;
struct ChildRegistryState;
}  // namespace detail

// A view of a child's standard error that stays usable after the handle has gone.
class ChildErrorView {
public:
    // The kept lines (ChildErrorLog::tail_lines), oldest first.
    std::vector<std::string> tail() const;
    // Waits until the standard error has closed. Cancellable.
    Task<void> wait_closed() const;

private:
    friend class SupervisedChild;
    explicit ChildErrorView(std::shared_ptr<detail::SupervisedChildState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SupervisedChildState> state_;
};

class SupervisedChild {
public:
    // Starts the child (its standard error is always a pipe, read here) and registers it. Fails
    // as ChildProcess::start does.
    static Result<SupervisedChild> start(const asio::any_io_executor& executor, ChildRegistry& registry,
                                         ChildOptions options, ChildErrorLog log = {});

    SupervisedChild(SupervisedChild&&) noexcept = default;
    SupervisedChild& operator=(SupervisedChild&&) = delete;
    SupervisedChild(const SupervisedChild&) = delete;
    // The child's whole group and what it started are killed (a child that ended by itself may
    // have left processes running); it is reaped, and leaves the registry, as soon as it has ended.
    ~SupervisedChild();

    pid_t pid() const;  // also the number of its process group

    // The pipes asked for in the options (nullptr for a null stream); the caller may move them out.
    asio::posix::stream_descriptor* stdin_pipe();
    asio::posix::stream_descriptor* stdout_pipe();

    // Its status once it has ended; none before.
    std::optional<ExitStatus> exit_status() const;
    // Waits for the child to end (it stays unreaped until stop() or the handle goes); any
    // number of tasks may wait at once. Cancellable.
    Task<ExitStatus> wait_exit();

    // The last line the child wrote on its standard error; empty before any.
    std::string last_error_line() const;
    // The kept lines (ChildErrorLog::tail_lines), oldest first.
    std::vector<std::string> error_tail() const;
    ChildErrorView error_view() const { return ChildErrorView(state_); }
    // Waits until its standard error has closed, so that last_error_line() is its very last
    // line. Cancellable.
    Task<void> wait_errors_closed();

    // TERM to the group, up to `grace` for the child to end, then KILL to the group (what the
    // child left running in it goes too), then the reap; each signal reaches what the child
    // started outside the group as well. A zero grace kills at once. Answers at once for a child
    // reaped already.
    Task<ExitStatus> stop(std::chrono::milliseconds grace = kChildStopGrace);
    // KILL to the whole group and what the child started, now, without waiting; it is reaped by
    // stop() or when the handle goes.
    void kill();

private:
    explicit SupervisedChild(std::shared_ptr<detail::SupervisedChildState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SupervisedChildState> state_;
};

// The running children of the program. A child registers when it starts and leaves once reaped.
class ChildRegistry {
public:
    ChildRegistry();
    ~ChildRegistry();
    ChildRegistry(const ChildRegistry&) = delete;
    ChildRegistry& operator=(const ChildRegistry&) = delete;

    // The process numbers of the registered children, in the order they started.
    std::vector<pid_t> running() const;

    // Stops every registered child together: TERM to each group, one grace for all of them, KILL
    // to every group, each child reaped. A zero grace kills at once.
    Task<void> stop_all(std::chrono::milliseconds grace = kChildStopGrace);

private:
    friend class SupervisedChild;
    std::shared_ptr<detail::ChildRegistryState> state_;
};

}  // namespace velmora
