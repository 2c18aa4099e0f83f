#include "workflows/triggers/schedule_triggers.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/events.hpp"
#include "platform/async/task_group.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "workflows/graphs/graph_store.hpp"
#include "workflows/nodes/node_values.hpp"
#include "workflows/run/run_driver.hpp"
#include "workflows/run/run_loop.hpp"

namespace velmora {

namespace {

using std::chrono::milliseconds;

// The longest wait a timer is given: a period beyond it never comes in practice.
constexpr milliseconds kLongestWait = std::chrono::hours(24 * 365 * 10);
// A tick this much later than due counts as missed: the next one is a period after it.
constexpr milliseconds kLateTick{5};

uint64_t every_minutes(const Json& params) {
    const auto v = value_as_number(json_member_or_null(params, "everyMinutes"));
    if (!v) return 1;
    if (std::isinf(*v) && *v > 0) return 307445734561825ULL;
    const double rounded = std::floor(*v + 0.5);
    if (!(rounded >= 1)) return 1;
    return static_cast<uint64_t>(std::min(rounded, 9e15));
}

milliseconds period_of(uint64_t minutes) {
    const uint64_t cap = static_cast<uint64_t>(kLongestWait.count()) / 60000;
    return milliseconds(static_cast<int64_t>(std::min(minutes, cap)) * 60000);
}

Task<void> every_loop(std::shared_ptr<Brain> brain, ScheduleTrigger trigger, uint64_t minutes,
                      const GraphRunServices& services, ScheduleTimings timings) {
    const milliseconds period = period_of(minutes);
    auto next = timings.steady_now();
    for (;;) {
        const auto now = timings.steady_now();
        if (next > now) co_await timings.sleep(std::chrono::ceil<milliseconds>(next - now));
        const auto fired = timings.steady_now();
        next = (fired > next + kLateTick ? fired : next) + period;
        co_await run_scheduled_graph(brain, trigger.graph_id, trigger.node_id, services, timings);
    }
}

Task<void> cron_loop(std::shared_ptr<Brain> brain, ScheduleTrigger trigger, CronSchedule cron,
                     const GraphRunServices& services, ScheduleTimings timings) {
    std::optional<int64_t> last_run_minute;
    for (;;) {
        co_await timings.sleep(timings.cron_poll);
        const LocalMinute at = local_minute(timings.wall_now());
        if (last_run_minute == at.key || !cron_matches(cron, at)) continue;
        last_run_minute = at.key;
        co_await run_scheduled_graph(brain, trigger.graph_id, trigger.node_id, services, timings);
    }
}

}  // namespace

std::string schedule_fingerprint(const ScheduleTrigger& trigger) {
    if (const auto* minutes = std::get_if<uint64_t>(&trigger.schedule)) return fmt::format("i:{}", *minutes);
    return "c:" + std::get<CronSchedule>(trigger.schedule).text;
}

std::map<std::string, ScheduleTrigger> collect_schedule_triggers(const Json& graphs) {
    std::map<std::string, ScheduleTrigger> wanted;
    for (const auto [graph, node] : enabled_nodes_of_type(graphs, "trigger.schedule")) {
        const Json& params = json_member_or_null(*node, "params");
        if (!is_truthy(json_member_or_null(params, "enabled"))) continue;
        ScheduleTrigger trigger;
        trigger.graph_id = js_string_or_undefined(json_member(*graph, "id"));
        trigger.node_id = js_string_or_undefined(json_member(*node, "id"));
        if (value_to_string_or_empty(json_member_or_null(params, "mode")) == "cron") {
            auto cron = parse_cron(value_to_string_or_empty(json_member_or_null(params, "cron")));
            if (!cron) continue;
            trigger.schedule = std::move(*cron);
        } else {
            trigger.schedule = every_minutes(params);
        }
        const std::string key = trigger.graph_id + ":" + trigger.node_id;
        wanted.insert_or_assign(key, std::move(trigger));
    }
    return wanted;
}

Task<void> schedule_loop(std::shared_ptr<Brain> brain, ScheduleTrigger trigger, const GraphRunServices& services,
                         ScheduleTimings timings) {
    if (const auto* minutes = std::get_if<uint64_t>(&trigger.schedule)) {
        const uint64_t n = *minutes;
        co_await every_loop(std::move(brain), std::move(trigger), n, services, std::move(timings));
    } else {
        CronSchedule cron = std::get<CronSchedule>(trigger.schedule);
        co_await cron_loop(std::move(brain), std::move(trigger), std::move(cron), services, std::move(timings));
    }
}

Task<void> run_scheduled_graph(std::shared_ptr<Brain> brain, std::string graph_id, std::string node_id,
                               const GraphRunServices& services, ScheduleTimings timings) {
    for (int look = 0; look < timings.busy_looks && agent_is_busy(*brain); ++look) co_await timings.sleep(timings.busy_poll);
    if (agent_is_busy(*brain)) {
        emit_brain_event(*brain, Json{{"type", "info"}, {"level", "notice"}, {"text", kScheduleSkippedText}});
        co_return;
    }
    co_await run_workflow_by_id(brain, services, std::move(graph_id), "schedule", std::move(node_id));
}

void register_schedule_triggers(std::shared_ptr<Brain> brain, ScheduleTasks& tasks, const GraphRunServices& services,
                                const ScheduleTimings& timings) {
    auto wanted = collect_schedule_triggers(load_workflow_graphs(*brain->app.store));
    std::vector<std::shared_ptr<StopSignal>> aborted;
    std::vector<std::pair<std::string, Task<void>>> started;
    {
        std::lock_guard lock(tasks.mutex);
        for (auto it = tasks.entries.begin(); it != tasks.entries.end();) {
            const auto w = wanted.find(it->first);
            if (w != wanted.end() && schedule_fingerprint(w->second) == it->second.fingerprint) {
                wanted.erase(w);
                ++it;
            } else {
                aborted.push_back(std::move(it->second.abort));
                it = tasks.entries.erase(it);
            }
        }
        for (auto& [key, trigger] : wanted) {
            auto abort = std::make_shared<StopSignal>(brain->runtime.executor());
            tasks.entries[key] = ScheduleTasks::Entry{schedule_fingerprint(trigger), abort, tasks.next_serial++};
            started.emplace_back("schedule " + key,
                                 until_aborted(schedule_loop(brain, std::move(trigger), services, timings), abort));
        }
    }
    // Firing cancels the task's wait (and a run it awaits, which records itself as stopped).
    for (auto& abort : aborted) abort->fire();
    for (auto& [name, task] : started) brain->tasks.spawn(std::move(name), std::move(task));
}

void abort_schedule_tasks(ScheduleTasks& tasks) {
    std::map<std::string, ScheduleTasks::Entry> entries;
    {
        std::lock_guard lock(tasks.mutex);
        entries.swap(tasks.entries);
    }
    for (auto& [key, entry] : entries) entry.abort->fire();
}

}  // namespace velmora
