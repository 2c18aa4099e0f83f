#include "platform/async/task_group.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/channels.hpp"
#include "platform/log.hpp"

namespace velmora {

namespace {

bool is_cancellation(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const asio::multiple_exceptions& ex) {
        // Every side of an `a || b` ended with an exception: a cancellation reaches them all.
        return ex.first_exception() && is_cancellation(ex.first_exception());
    } catch (const boost::system::system_error& ex) {
        // Timers and sockets say "operation aborted"; the channels under our primitives say
        // "channel cancelled".
        return ex.code() == asio::error::operation_aborted || ex.code() == asio::experimental::error::channel_cancelled;
    } catch (...) {
        return false;
    }
}

}  // namespace

struct TaskGroup::State {
    struct Entry {
        asio::strand<asio::any_io_executor> strand;
        std::shared_ptr<asio::cancellation_signal> signal;
    };

    asio::any_io_executor executor;
    std::string component;
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::map<uint64_t, Entry> tasks;
    uint64_t next_id = 0;
    bool cancelled = false;

    void finished(uint64_t id) {
        std::lock_guard lock(mutex);
        tasks.erase(id);
        if (tasks.empty()) idle.notify_all();
    }
};

TaskGroup::TaskGroup(asio::any_io_executor executor, std::string component)
    : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
    state_->component = std::move(component);
}

TaskGroup::~TaskGroup() { cancel_all(); }

void TaskGroup::spawn(std::string name, Task<void> task) {
    auto strand = asio::make_strand(state_->executor);
    auto signal = std::make_shared<asio::cancellation_signal>();
    uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;  // the task's frame is dropped unstarted
        id = ++state_->next_id;
        state_->tasks.emplace(id, State::Entry{strand, signal});
    }
    // The handler keeps the group's state and the signal alive for as long as the task runs.
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(
                       signal->slot(), [state = state_, signal, id, name = std::move(name)](std::exception_ptr e) {
                           log_task_failure(state->component, name, e);
                           state->finished(id);
                       }));
}

void TaskGroup::cancel_all() {
    std::vector<State::Entry> running;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        for (const auto& [id, entry] : state_->tasks) running.push_back(entry);
    }
    // A cancellation signal is not thread-safe: it is emitted on the task's own strand.
    for (auto& entry : running)
        asio::post(entry.strand, [signal = entry.signal] { signal->emit(asio::cancellation_type::terminal); });
}

bool TaskGroup::wait_all(std::chrono::steady_clock::duration deadline) {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, deadline, [&] { return state_->tasks.empty(); });
}

size_t TaskGroup::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->tasks.size();
}

void log_task_failure(std::string_view component, std::string_view what, std::exception_ptr e) {
    if (!e || is_cancellation(e)) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log_event(component, "{} failed: {}", what, ex.what());
    } catch (...) {
        log_event(component, "{} failed", what);
    }
}

Task<void> run_step(std::string component, std::string what, Task<void> step) {
    try {
        co_await std::move(step);
    } catch (...) {
        const auto e = std::current_exception();
        if (is_cancellation(e)) throw;
        log_task_failure(component, what, e);
    }
}

Task<void> until_aborted(Task<void> task, std::shared_ptr<StopSignal> abort) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (std::move(task) || abort->wait());
}

}  // namespace velmora
