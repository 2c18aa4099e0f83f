#include "workflows/run/run_driver.hpp"

#include <deque>
#include <exception>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/events.hpp"
#include "brain/rules/agents.hpp"
#include "platform/desktop/notifications.hpp"
#include "platform/log.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "workflows/run/error_triggers.hpp"
#include "workflows/graphs/graph_format.hpp"
#include "workflows/graphs/graph_store.hpp"
#include "workflows/nodes/node_values.hpp"
#include "workflows/run/run_loop.hpp"

namespace velmora {

namespace {

// What run_record leaves of the run's step records: they are built once more, or taken.
enum class StepRecords { kept, taken };

Json run_record(const std::string& run_id, const std::string& source, uint64_t started, uint64_t finished,
                GraphRunState& state, StepRecords step_records) {
    Json nodes = Json::array();
    auto& list = nodes.get_ref<Json::array_t&>();
    list.reserve(state.records.size());
    for (PendingStepRecord& record : state.records)
        list.push_back(step_records == StepRecords::kept ? stored_step_record(record)
                                                         : stored_step_record(std::move(record)));
    if (step_records == StepRecords::taken) state.records.clear();
    Json record = Json::object();
    record["id"] = run_id;
    record["source"] = source;
    record["status"] = state.status;
    record["message"] = state.message;
    record["startedAt"] = started;
    record["finishedAt"] = finished;
    record["nodes"] = std::move(nodes);
    if (state.dropped > 0) record["droppedNodes"] = state.dropped;
    return record;
}

// The graph's "lastRun", written into the graph as the store holds it now, so that whatever the
// pages saved of it during the run stays.
void stamp_last_run(Brain& brain, const Json& graph, const Json& record) {
    const std::optional<Json> id = clone_opt_value(json_member(graph, "id"));
    update_workflow_graphs(brain, [&](Json& graphs) {
        for (Json& stored : graphs) {
            if (!stored.is_object() || !opt_value_eq(clone_opt_value(json_member(stored, "id")), id)) continue;
            stored["lastRun"] = Json{{"at", now_ms()},
                                     {"status", record["status"]},
                                     {"message", record["message"]},
                                     {"source", record["source"]}};
            return true;
        }
        return false;
    });
}

// Everything a run leaves behind once its loop is over: the record, the graph's last run and the
// end event. Answers the record.
Json finish_run(Brain& brain, const Json& graph, const std::string& run_id, const std::string& source, uint64_t started,
                GraphRunState& state) {
    // The history and the caller each get a record of their own, both built from the step
    // records: each copies the shared vars and env from where they are, which costs less than
    // copying the whole of the first record for the second.
    const uint64_t finished = now_ms();
    record_run(brain, js_string_or_undefined(json_member(graph, "id")),
               run_record(run_id, source, started, finished, state, StepRecords::kept));
    Json record = run_record(run_id, source, started, finished, state, StepRecords::taken);
    stamp_last_run(brain, graph, record);
    emit_brain_event(brain, Json{{"type", "wf_graph_done"},
                                 {"graphId", json_member_or_null(graph, "id")},
                                 {"runId", run_id},
                                 {"status", state.status},
                                 {"message", state.message}});
    return record;
}

// Holds what run_graph owes on every way out. A run whose task is cancelled (its schedule
// registered again, the program quitting) or that throws never reaches its own ending: the
// guard then records it as stopped, stamps the graph, announces the end and frees the busy flag,
// all without waiting, since the frame is going away.
class RunGuard {
public:
    RunGuard(Brain& brain, const Json& graph, const std::string& source)
        : brain_(brain), graph_(graph), source_(source) {}
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

    ~RunGuard() {
        try {
            if (state_) {
                state_->status = "stopped";
                state_->message = kStoppedBeforeFinishText;
                finish_run(brain_, graph_, run_id_, source_, started_, *state_);
            }
        } catch (const std::exception& e) {
            log_event("workflows", "the end of a cancelled run was not recorded: {}", e.what());
        } catch (...) {
            log_line("workflows", "the end of a cancelled run was not recorded");
        }
        if (holds_busy_) end_run(brain_);
    }

    void started(std::string run_id, uint64_t at, GraphRunState& state) {
        run_id_ = std::move(run_id);
        started_ = at;
        state_ = &state;
    }
    // The run has left its record: nothing is owed for it any more.
    void recorded() { state_ = nullptr; }
    void release_busy() {
        holds_busy_ = false;
        end_run(brain_);
    }

private:
    Brain& brain_;
    const Json& graph_;
    const std::string& source_;
    std::string run_id_;
    uint64_t started_ = 0;
    GraphRunState* state_ = nullptr;
    bool holds_busy_ = true;
};

Task<void> run_chat_graph(const GraphRunServices* services, std::shared_ptr<Brain> brain, Json graph,
                          std::optional<std::string> start, Json input) {
    auto run = run_graph(std::move(brain), *services, "chat", std::move(start), std::move(graph), std::move(input));
    co_await std::move(run);
}

Task<void> notify_schedule_end(Brain& brain, const GraphRunServices& services, const Json& graph, const Json& record) {
    if (!services.notifier) co_return;
    const Json& name = json_member_or_null(graph, "name");
    const std::string title = fmt::format("Workflow: {}", is_truthy(name) ? js_string_or_undefined(name) : "Untitled");
    const std::string status = record["status"].get<std::string>(), message = record["message"].get<std::string>();
    const std::string body = status == "ok" ? "Completed successfully." : message.empty() ? status : message;
    const DesktopNotifier& notifier = *services.notifier;
    auto show = [&] { return notifier.show(title, body); };
    auto shown = co_await run_blocking(brain.runtime.blocking_pool(), show);
    if (!shown) log_event("workflows", "the end of a scheduled run was not shown: {}", shown.error());
}

}  // namespace

void record_run(Brain& brain, const std::string& graph_id, Json run) {
    const std::unordered_set<std::string> ids = workflow_graph_ids(*brain.app.store);
    update_local_value(brain, kWorkflowRunsKey, [&](Json& history) {
        Json kept = Json::object();
        if (history.is_object())
            for (auto it = history.begin(); it != history.end(); ++it)
                if (ids.count(it.key())) kept[it.key()] = std::move(it.value());
        if (ids.count(graph_id)) {
            if (!kept.contains(graph_id)) kept[graph_id] = Json::array();
            if (Json& runs = kept[graph_id]; runs.is_array()) {
                // Into the array itself: Json's own insert copies the value it is handed.
                auto& list = runs.get_ref<Json::array_t&>();
                list.insert(list.begin(), std::move(run));
                if (list.size() > kMaxRunsPerGraph) list.erase(list.begin() + kMaxRunsPerGraph, list.end());
            }
        }
        history = std::move(kept);
        return true;
    });
}

Task<std::optional<Json>> run_graph(std::shared_ptr<Brain> brain, const GraphRunServices& services, std::string source,
                                    std::optional<std::string> start, Json graph, Json input, BusyFlag busy) {
    if (busy == BusyFlag::take && !try_begin_busy(*brain)) {
        emit_busy_notice(*brain);
        co_return std::nullopt;
    }
    // Declared before the guard, which uses them to its end.
    GraphRun run{brain, services, AgentsConfig{}, new_graph_run_state(source == "manual")};
    RunGuard guard(*brain, graph, source);
    set_run_identity(*brain, std::nullopt, std::nullopt, std::make_shared<StopSignal>(brain->runtime.executor()));
    emit_brain_event(*brain, Json{{"type", "running"}, {"value", true}});
    const std::string run_id = "r" + now_base36();
    const uint64_t started = now_ms();
    GraphRunContext context = build_run_context(graph);
    const Json& name = json_member_or_null(graph, "name");
    emit_brain_event(*brain, Json{{"type", "wf_graph_start"},
                                  {"graphId", json_member_or_null(graph, "id")},
                                  {"runId", run_id},
                                  {"source", source},
                                  {"name", is_truthy(name) ? name : Json("Untitled")},
                                  {"steps", graph_step_list(json_member_or_null(graph, "nodes"))}});
    run.agents = load_agents_config(*brain->app.store);
    RunScope scope;
    scope.input = input;
    std::deque<RunQueueItem> queue;
    for (Json& id : seed_run_queue(context, start)) queue.push_back(RunQueueItem{std::move(id), input, false});
    guard.started(run_id, started, run.state);

    auto loop = make_run_loop(std::move(queue), run, context, scope, 0);
    co_await std::move(loop);

    Json record = finish_run(*brain, graph, run_id, source, started, run.state);
    guard.recorded();
    if (source == "schedule") {
        auto notify = notify_schedule_end(*brain, services, graph, record);
        co_await std::move(notify);
    }
    guard.release_busy();
    if (record["status"] == "error" && source != "error") {
        auto fanout = error_trigger_fanout(brain, services, graph, record["message"].get<std::string>(), run_id);
        co_await std::move(fanout);
    }
    co_return record;
}

Task<void> run_workflow_by_id(std::shared_ptr<Brain> brain, const GraphRunServices& services, std::string graph_id,
                              std::string source, std::optional<std::string> start) {
    const Json graphs = load_workflow_graphs(*brain->app.store);
    const Json* graph = graph_with_text_id(graphs, graph_id);
    if (!graph) {
        emit_brain_event(*brain,
                         Json{{"type", "info"}, {"level", "notice"}, {"text", "That workflow no longer exists."}});
        co_return;
    }
    auto run = run_graph(brain, services, std::move(source), std::move(start), *graph, Json::object());
    co_await std::move(run);
}

ChatGraphRunner chat_graph_runner(const GraphRunServices& services) {
    return
        [services = &services](std::shared_ptr<Brain> brain, Json graph, std::optional<std::string> start, Json input) {
            return run_chat_graph(services, std::move(brain), std::move(graph), std::move(start), std::move(input));
        };
}

HeldBusyFlag::~HeldBusyFlag() {
    if (brain_) end_run(*brain_);
}

}  // namespace velmora
