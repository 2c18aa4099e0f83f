#include "workflows/run/step_replay.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "brain/brain.hpp"
#include "brain/events.hpp"
#include "brain/rules/agents.hpp"
#include "platform/log.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "workflows/graphs/graph_format.hpp"
#include "workflows/graphs/graph_store.hpp"
#include "workflows/run/node_step.hpp"
#include "workflows/nodes/node_values.hpp"
#include "workflows/run/run_driver.hpp"
#include "workflows/run/run_loop.hpp"
#include "workflows/run/step_records.hpp"

namespace velmora {

namespace {

void emit_notice(Brain& brain, const char* text) {
    emit_brain_event(brain, Json{{"type", "info"}, {"level", "notice"}, {"text", text}});
}

// Frees the busy flag however the replay ends: done, failed, thrown or its task cancelled.
class BusyGuard {
public:
    explicit BusyGuard(Brain& brain) : brain_(brain) {}
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    ~BusyGuard() {
        try {
            end_run(brain_);
        } catch (const std::exception& e) {
            log_event("workflows", "the end of a step replay was not announced: {}", e.what());
        } catch (...) {
            log_line("workflows", "the end of a step replay was not announced");
        }
    }

private:
    Brain& brain_;
};

const Json* node_with_text_id(const GraphRunContext& context, const std::string& node_id) {
    auto at = context.node_index.find(value_display(Json(node_id)));
    return at == context.node_index.end() ? nullptr : context.nodes[at->second];
}

}  // namespace

Task<void> replay_workflow_step(std::shared_ptr<Brain> brain, const GraphRunServices& services, std::string graph_id,
                                std::string node_id) {
    const Json graphs = load_workflow_graphs(*brain->app.store);
    const Json* found = graph_with_text_id(graphs, graph_id);
    if (!found) {
        emit_notice(*brain, "That workflow no longer exists.");
        co_return;
    }
    const Json graph = *found;
    GraphRunContext context = build_run_context(graph);
    const Json* node = node_with_text_id(context, node_id);
    if (!node) {
        emit_notice(*brain, kStepGoneText);
        co_return;
    }
    const Json history = brain->app.store->store_get(kWorkflowRunsKey);
    const Json& runs = json_member_or_null(history, graph_id);
    StepContext step = step_record(runs.is_array() ? runs : Json::array(), graph, node_id);
    // A value cut when it was recorded is not what the node saw: computing with it would give an
    // answer that looks right and is not.
    if (step.input_truncated || step.earlier_truncated) {
        emit_notice(*brain, kStepCutText);
        co_return;
    }
    if (!try_begin_busy(*brain)) {
        emit_busy_notice(*brain);
        co_return;
    }
    BusyGuard guard(*brain);
    set_run_identity(*brain, std::nullopt, std::nullopt, std::make_shared<StopSignal>(brain->runtime.executor()));
    emit_brain_event(*brain, Json{{"type", "running"}, {"value", true}});

    const std::string run_id = "s" + now_base36();
    const uint64_t started = now_ms();
    const Json& name = json_member_or_null(graph, "name");
    const Json& title = json_member_or_null(*node, "title");
    const Json& node_key = json_member_or_null(*node, "id");
    const Json graph_key = json_member_or_null(graph, "id");
    emit_brain_event(*brain, Json{{"type", "wf_graph_start"},
                                  {"graphId", graph_key},
                                  {"runId", run_id},
                                  {"source", "step"},
                                  {"mode", "step"},
                                  {"name", is_truthy(name) ? name : Json("Workflow")},
                                  {"steps", Json::array({Json{{"id", node_key},
                                                              {"type", json_member_or_null(*node, "type")},
                                                              {"title", is_truthy(title) ? title : Json("")}}})}});

    StepRecordStart start = record_start(step.input, step.vars, step.env);
    GraphRun run{brain, services, load_agents_config(*brain->app.store), new_graph_run_state(true)};

    emit_brain_event(*brain, Json{{"type", "wf_node_start"}, {"graphId", graph_key}, {"nodeId", node_key}});
    const auto began = std::chrono::steady_clock::now();
    RunScope scope;
    scope.input = std::move(step.input);
    scope.vars = std::move(step.vars);
    scope.env = std::move(step.env);
    scope.nodes = std::move(step.nodes);
    auto run_step = run_node_step(run, context, *node, scope, 0);
    StepResult result = co_await std::move(run_step);
    const uint64_t ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());

    std::string status, message;
    PendingStepRecord record;
    if (!result) {
        const std::string label = is_truthy(title) ? value_to_string(title)
                                                   : js_string_or_undefined(json_member_or_null(*node, "type"));
        emit_brain_event(*brain, Json{{"type", "wf_node_done"},
                                      {"graphId", graph_key},
                                      {"nodeId", node_key},
                                      {"status", "error"},
                                      {"preview", result.error()},
                                      {"ms", ms}});
        status = "error";
        message = label + ": " + result.error();
        record = new_step_record(*node, "error", ms, std::move(start));
        record.record["error"] = result.error();
    } else {
        emit_brain_event(*brain, Json{{"type", "wf_node_done"},
                                      {"graphId", graph_key},
                                      {"nodeId", node_key},
                                      {"status", "ok"},
                                      {"preview", node_output_preview(result->output)},
                                      {"ms", ms}});
        status = "ok";
        // A loop or sub-workflow inside the step can end the run with its own failure or stop.
        if (run.state.status != "ok") {
            status = run.state.status;
            message = run.state.message;
        }
        record = new_step_record(*node, "ok", ms, std::move(start));
        CutValue output = recorded_value(result->output, kRecordedValueChars);
        record.record["output"] = std::move(output.value);
        if (output.truncated) record.record["outputTruncated"] = true;
    }

    Json run_record = Json::object();
    run_record["id"] = run_id;
    run_record["source"] = "step";
    run_record["status"] = status;
    run_record["message"] = message;
    run_record["startedAt"] = started;
    run_record["finishedAt"] = now_ms();
    run_record["nodes"] = Json::array({stored_step_record(std::move(record))});
    record_run(*brain, graph_id, std::move(run_record));
    emit_brain_event(*brain, Json{{"type", "wf_graph_done"},
                                  {"graphId", graph_key},
                                  {"runId", run_id},
                                  {"mode", "step"},
                                  {"status", status},
                                  {"message", message}});
}

}  // namespace velmora
