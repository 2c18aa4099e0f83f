#pragma once
// Schedule triggers: one task for every enabled trigger.schedule node of the stored graphs, kept
// while its schedule stays the same (so an interval keeps its rhythm when another graph is
// saved) and aborted when it changes or goes. A task is a schedule_loop: every N minutes (the
// first run at once), or at the local minutes a cron expression names. A run that comes due
// while the brain is busy waits for it a while, then is skipped with a notice.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "workflows/triggers/cron.hpp"

namespace velmora {

class Brain;
struct GraphRunServices;

inline constexpr std::string_view kScheduleSkippedText =
    "A scheduled workflow was skipped — something else was still running.";

struct ScheduleTrigger {
    std::string graph_id;
    std::string node_id;
    std::variant<uint64_t, CronSchedule> schedule;  // every N minutes, or a cron expression
};

// "i:{minutes}" or "c:{cron text as written}".
std::string schedule_fingerprint(const ScheduleTrigger& trigger);

// The wanted triggers of "workflowGraphs", by "{graph id}:{node id}" (a later one wins).
std::map<std::string, ScheduleTrigger> collect_schedule_triggers(const Json& graphs);

// The clocks and waits of the schedules; tests put a clock of their own in.
struct ScheduleTimings {
    std::function<std::time_t()> wall_now = [] { return std::time(nullptr); };
    std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
    std::function<Task<void>(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) { return sleep_for(d); };
    std::chrono::milliseconds cron_poll{20000};
    std::chrono::milliseconds busy_poll{10000};
    int busy_looks = 30;
};

// Runs until its task is aborted (Asio cancellation, which also ends a run it awaits).
Task<void> schedule_loop(std::shared_ptr<Brain> brain, ScheduleTrigger trigger, const GraphRunServices& services,
                         ScheduleTimings timings);

// Waits while the brain is busy (`busy_looks` looks, `busy_poll` apart), then runs the graph
// from the schedule node with source "schedule", or tells the user the run was skipped.
Task<void> run_scheduled_graph(std::shared_ptr<Brain> brain, std::string graph_id, std::string node_id,
                               const GraphRunServices& services, ScheduleTimings timings);

// The running schedule tasks by trigger key.
struct ScheduleTasks {
    struct Entry {
        std::string fingerprint;
        std::shared_ptr<StopSignal> abort;
        uint64_t serial = 0;  // which task: a new one for every start
    };
    std::mutex mutex;
    std::map<std::string, Entry> entries;
    uint64_t next_serial = 1;
};

// Brings the tasks in line with the stored graphs: unchanged triggers keep their task, changed
// and vanished ones are aborted, new and changed ones get a task of the brain.
void register_schedule_triggers(std::shared_ptr<Brain> brain, ScheduleTasks& tasks, const GraphRunServices& services,
                                const ScheduleTimings& timings);

// Aborts every schedule task.
void abort_schedule_tasks(ScheduleTasks& tasks);

}  // namespace velmora
