#pragma once
// A group of long-lived tasks with one owner. Each task runs on a fresh strand and has a name
// for its log line; the owner can cancel them all and wait for them to end, so nothing it
// started outlives it or writes the store after the last save.
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"

namespace velmora {
class StopSignal;
}

namespace velmora {

class TaskGroup {
public:
    // `component` is the log prefix of the group's failure lines ("[brain] the store watcher
    // failed: …").
    TaskGroup(asio::any_io_executor executor, std::string component);
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts the task on a strand of its own. An exception that escapes it is logged with its
    // name; a cancellation is not a failure. After cancel_all, a new task is dropped unstarted.
    void spawn(std::string name, Task<void> task);

    // Asks every running task to stop (terminal cancellation of what each one awaits).
    void cancel_all();

    // Blocks the calling thread until every task has ended or the deadline has passed; true when
    // all ended. Never call it from a runtime worker: the tasks need the workers to end.
    bool wait_all(std::chrono::steady_clock::duration deadline);

    size_t running() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One line "[component] {what} failed: {reason}" for an exception a task ended with; nothing for
// none or for a cancellation.
void log_task_failure(std::string_view component, std::string_view what, std::exception_ptr e);

// Runs one step of a longer task: its failure is logged and the caller goes on with the next
// step. A cancellation passes through, so a cancelled task ends.
Task<void> run_step(std::string component, std::string what, Task<void> step);

// Runs the task until it ends or `abort` fires, whichever comes first: a task the owner can end
// alone, without cancelling the rest of its group.
Task<void> until_aborted(Task<void> task, std::shared_ptr<StopSignal> abort);

}  // namespace velmora
