#include "platform/process/supervised_child.hpp"

#include <signal.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/channels.hpp"
#include "platform/async/task_group.hpp"
#include "platform/log.hpp"

namespace velmora {

namespace detail {

struct ChildRegistryState {
    mutable std::mutex mutex;  // after a child's own mutex, never before
    std::map<uint64_t, std::weak_ptr<SupervisedChildState>> children;
    uint64_t next_id = 0;

    void remove(uint64_t id) {
        std::lock_guard lock(mutex);
        children.erase(id);
    }
};

// What the handle, its two tasks and the registry share. The watcher holds it until the child
// ends and the reader until the standard error closes, so the pidfd and the pipe outlive every
// wait on them.
struct SupervisedChildState {
    SupervisedChildState(ChildProcess c, const asio::any_io_executor& executor, ChildErrorLog l)
        : child(std::move(c)), log(std::move(l)), ended(executor), errors_closed(executor), tasks(executor, "process") {}
    ~SupervisedChildState() {
        if (auto r = registry.lock()) r->remove(registry_id);
    }

    ChildProcess child;
    const ChildErrorLog log;
    StopSignal ended;          // fired by the watcher once `status` is set
    StopSignal errors_closed;  // fired by the reader at the end of the standard error
    TaskGroup tasks;
    std::weak_ptr<ChildRegistryState> registry;
    uint64_t registry_id = 0;

    // Over the fields below and every signal to or reap of `child`, so that no signal can reach
    // a process number that a reap has given back. Never held across a co_await.
    mutable std::mutex mutex;
    std::optional<ExitStatus> status;
    bool abandoned = false;  // the handle went: the watcher reaps
    std::string last_line;
    std::deque<std::string> tail;

    // The group and whatever the child started outside it.
    void signal_locked(int signal_number) { child.signal_all(signal_number); }

    // Only once `status` is set: the watcher is then done with the pidfd.
    void reap_locked() {
        if (child.reaped()) return;
        child.reap();
        if (auto r = registry.lock()) r->remove(registry_id);
    }
};

}  // namespace detail

namespace {

using namespace asio::experimental::awaitable_operators;
using State = detail::SupervisedChildState;

Task<void> watch_exit(std::shared_ptr<State> s) {
    const ExitStatus status = co_await s->child.exited();
    {
        std::lock_guard lock(s->mutex);
        s->status = status;
        if (s->abandoned) s->reap_locked();
    }
    s->ended.fire();
}

Task<void> read_errors(std::shared_ptr<State> s) {
    // Waiters are woken also when the read is cancelled or fails.
    struct FireAtEnd {
        StopSignal& signal;
        ~FireAtEnd() { signal.fire(); }
    } at_end{s->errors_closed};
    asio::posix::stream_descriptor* pipe = s->child.stderr_pipe();
    if (!pipe) co_return;
    LineReader lines(*pipe, s->log.max_line, s->log.utf8_lossy);
    while (auto line = co_await lines.next_line()) {
        // A kept tail reads as text lines: without the carriage return of a CR LF ending.
        if (s->log.tail_lines > 0 && !line->empty() && line->back() == '\r' && !lines.last_line_cut())
            line->pop_back();
        if (s->log.ignore && s->log.ignore(*line)) continue;
        if (!s->log.component.empty()) log_line(s->log.component, s->log.prefix + *line);
        std::lock_guard lock(s->mutex);
        if (s->log.tail_lines > 0) {
            while (s->tail.size() >= s->log.tail_lines) s->tail.pop_front();
            s->tail.push_back(*line);
        }
        s->last_line = std::move(*line);
    }
}

void send_signal(State& s, int signal_number) {
    std::lock_guard lock(s.mutex);
    s.signal_locked(signal_number);
}

bool has_ended(const State& s) {
    std::lock_guard lock(s.mutex);
    return s.status.has_value();
}

Task<void> wait_ended_until(State& s, std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return;
    co_await (s.ended.wait() || sleep_for(left));
}

// KILL to the group even when the child has ended: until the reap its group's number is still
// its own, and what it left running (in the group or outside it) goes with it.
Task<ExitStatus> kill_and_reap(std::shared_ptr<State> s) {
    send_signal(*s, SIGKILL);
    co_await s->ended.wait();
    std::lock_guard lock(s->mutex);
    s->reap_locked();
    co_return *s->status;
}

}  // namespace

Result<SupervisedChild> SupervisedChild::start(const asio::any_io_executor& executor, ChildRegistry& registry,
                                               ChildOptions options, ChildErrorLog log) {
    options.stderr_stream = ChildStream::pipe;
    auto started = ChildProcess::start(executor, options);
    if (!started) return fail(std::move(started.error()));
    auto state = std::make_shared<State>(std::move(*started), executor, std::move(log));
    state->registry = registry.state_;
    {
        std::lock_guard lock(registry.state_->mutex);
        state->registry_id = ++registry.state_->next_id;
        registry.state_->children.emplace(state->registry_id, state);
    }
    const std::string program = options.program;
    state->tasks.spawn("watching " + program, watch_exit(state));
    state->tasks.spawn("reading the errors of " + program, read_errors(state));
    return SupervisedChild(std::move(state));
}

SupervisedChild::~SupervisedChild() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    // Also after the child ended by itself: what it left running has no owner but this handle.
    state_->signal_locked(SIGKILL);
    if (state_->status) state_->reap_locked();
}

pid_t SupervisedChild::pid() const { return state_->child.pid(); }

asio::posix::stream_descriptor* SupervisedChild::stdin_pipe() { return state_->child.stdin_pipe(); }
asio::posix::stream_descriptor* SupervisedChild::stdout_pipe() { return state_->child.stdout_pipe(); }

std::optional<ExitStatus> SupervisedChild::exit_status() const {
    std::lock_guard lock(state_->mutex);
    return state_->status;
}

Task<ExitStatus> SupervisedChild::wait_exit() {
    // Its own hold: the handle may go while this waits.
    const std::shared_ptr<State> s = state_;
    co_await s->ended.wait();
    std::lock_guard lock(s->mutex);
    co_return *s->status;
}

std::string SupervisedChild::last_error_line() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_line;
}

std::vector<std::string> SupervisedChild::error_tail() const {
    std::lock_guard lock(state_->mutex);
    return {state_->tail.begin(), state_->tail.end()};
}

std::vector<std::string> ChildErrorView::tail() const {
    std::lock_guard lock(state_->mutex);
    return {state_->tail.begin(), state_->tail.end()};
}

Task<void> ChildErrorView::wait_closed() const {
    const std::shared_ptr<detail::SupervisedChildState> s = state_;
    co_await s->errors_closed.wait();
}

Task<void> SupervisedChild::wait_errors_closed() {
    const std::shared_ptr<State> s = state_;
    co_await s->errors_closed.wait();
}

Task<ExitStatus> SupervisedChild::stop(std::chrono::milliseconds grace) {
    const std::shared_ptr<State> s = state_;
    if (grace > std::chrono::milliseconds::zero() && !has_ended(*s)) {
        send_signal(*s, SIGTERM);
        co_await wait_ended_until(*s, std::chrono::steady_clock::now() + grace);
    }
    co_return co_await kill_and_reap(s);
}

void SupervisedChild::kill() { send_signal(*state_, SIGKILL); }

ChildRegistry::ChildRegistry() : state_(std::make_shared<detail::ChildRegistryState>()) {}

ChildRegistry::~ChildRegistry() = default;

std::vector<pid_t> ChildRegistry::running() const {
    std::vector<pid_t> pids;
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, weak] : state_->children)
        if (auto child = weak.lock()) pids.push_back(child->child.pid());
    return pids;
}

Task<void> ChildRegistry::stop_all(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<State>> children;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, weak] : state_->children)
            if (auto child = weak.lock()) children.push_back(std::move(child));
    }
    // One grace for all: every group is asked first, then each is waited for until the same moment.
    if (grace > std::chrono::milliseconds::zero()) {
        for (auto& child : children)
            if (!has_ended(*child)) send_signal(*child, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        for (auto& child : children) co_await wait_ended_until(*child, deadline);
    }
    for (auto& child : children) send_signal(*child, SIGKILL);
    for (auto& child : children) co_await kill_and_reap(child);
}

}  // namespace velmora
