#include "workflows/panel/panel_messages.hpp"

#include <optional>
#include <string>
#include <utility>

#include "brain/brain.hpp"
#include "brain/events.hpp"
#include "brain/saved_workflows.hpp"
#include "brain/turn/agent_turn.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"
#include "workflows/panel/edit_chat.hpp"
#include "workflows/graphs/graph_store.hpp"
#include "workflows/run/run_driver.hpp"
#include "workflows/run/run_loop.hpp"
#include "workflows/run/step_records.hpp"
#include "workflows/run/step_replay.hpp"
#include "workflows/nodes/templating.hpp"

namespace velmora {

namespace {

std::string text_field(const Json& message, std::string_view key) {
    return json_string_member(message, key).value_or(std::string());
}

void run_saved_workflow(const std::shared_ptr<Brain>& brain, const Json& message) {
    const Json items = load_saved_workflows(*brain->app.store);
    const std::optional<Json> workflow = find_saved_workflow(items, message);
    if (!workflow) {
        emit_brain_event(*brain, Json{{"type", "info"}, {"level", "notice"}, {"text", kWorkflowGoneText}});
        return;
    }
    if (start_agent_turn(brain, saved_workflow_prompt(*workflow), Json::array(), TurnOptions{}) == TurnStart::busy)
        emit_busy_notice(*brain);
}

Task<void> run_graph_task(std::shared_ptr<Brain> brain, const GraphRunServices* services, std::string graph_id,
                          std::optional<std::string> start) {
    auto run = run_workflow_by_id(std::move(brain), *services, std::move(graph_id), "manual", std::move(start));
    co_await std::move(run);
}

Task<void> replay_task(std::shared_ptr<Brain> brain, const GraphRunServices* services, std::string graph_id,
                       std::string node_id) {
    auto replay = replay_step_task(std::move(brain), *services, std::move(graph_id), std::move(node_id));
    co_await std::move(replay);
}

Task<void> eval_task(std::shared_ptr<Brain> brain, const GraphRunServices* services, Json message) {
    auto eval = eval_workflow_expression(std::move(brain), *services, std::move(message));
    co_await std::move(eval);
}

}  // namespace

Task<void> replay_step_task(std::shared_ptr<Brain> brain, const GraphRunServices& services, std::string graph_id,
                            std::string node_id) {
    auto replay = replay_workflow_step(std::move(brain), services, std::move(graph_id), std::move(node_id));
    co_await std::move(replay);
}

void emit_wf_eval_result(const Json& id, Brain& brain, const Json& payload) {
    Json event = Json::object();
    if (payload.is_object())
        for (auto it = payload.begin(); it != payload.end(); ++it) event[it.key()] = it.value();
    event["type"] = "wf_eval_result";
    event["id"] = id;
    emit_brain_event(brain, std::move(event));
}

Task<void> eval_workflow_expression(std::shared_ptr<Brain> brain, const GraphRunServices& services, Json message) {
    const Json id = json_member_or_null(message, "id");
    const std::string graph_id = value_to_string_or_empty(json_member_or_null(message, "graphId"));
    const std::string node_id = value_to_string_or_empty(json_member_or_null(message, "nodeId"));
    const std::string expr = value_to_string_or_empty(json_member_or_null(message, "expr"));

    const Json graphs = load_workflow_graphs(*brain->app.store);
    const Json* graph = graph_with_text_id(graphs, graph_id);
    if (!graph) {
        emit_wf_eval_result(id, *brain, Json{{"error", kWorkflowGoneText}});
        co_return;
    }
    const Json history = brain->app.store->store_get(kWorkflowRunsKey);
    const Json& runs = json_member_or_null(history, graph_id);
    StepContext step = step_record(runs.is_array() ? runs : Json::array(), *graph, node_id);
    ExpressionScope scope;
    scope.vars = std::move(step.vars);
    scope.env = std::move(step.env);
    scope.nodes = std::move(step.nodes);
    scope.input = std::move(step.input);
    // Scripts in the expression run in the script helper under its time limit, so a preview that
    // never ends cannot hold the panel's answer for ever.
    const Json rendered = co_await render_template(Json(expr), scope, services.scripts);
    // No stored credential may ever reach a preview: markers resolve against an empty list.
    const Json value = resolve_credential_markers(rendered, Json::array());
    const std::string text = value.is_string() ? value.get<std::string>() : dump_json(value);
    emit_wf_eval_result(id, *brain, Json{{"text", std::string(utf8_prefix(text, kEvalResultChars))}});
}

void handle_workflow_panel_message(const std::shared_ptr<Brain>& brain, const GraphRunServices& services,
                                   const Json& message) {
    const std::string type = text_field(message, "type");
    if (type == "run_workflow") return run_saved_workflow(brain, message);
    if (type == "run_workflow_graph") {
        std::optional<std::string> start;
        if (std::string given = text_field(message, "startNodeId"); !given.empty()) start = std::move(given);
        brain->tasks.spawn("a workflow run", run_graph_task(brain, &services, text_field(message, "id"), start));
        return;
    }
    if (type == "run_workflow_node") {
        brain->tasks.spawn("a step replay",
                           replay_task(brain, &services, text_field(message, "graphId"), text_field(message, "nodeId")));
        return;
    }
    if (type == "wf_eval") {
        brain->tasks.spawn("an expression preview", eval_task(brain, &services, message));
        return;
    }
    if (type == "wf_chat") return workflow_edit_turn(brain, text_field(message, "text"), text_field(message, "graphId"));
}

WorkflowMessages workflow_panel_messages(const GraphRunServices& services) {
    return [services = &services](std::shared_ptr<Brain> brain, Json message) {
        handle_workflow_panel_message(brain, *services, message);
    };
}

}  // namespace velmora
