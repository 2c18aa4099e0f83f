#include "workflows/run/error_triggers.hpp"

#include <utility>

#include "brain/brain.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"
#include "workflows/graphs/graph_format.hpp"
#include "workflows/graphs/graph_store.hpp"
#include "workflows/nodes/node_values.hpp"
#include "workflows/run/run_driver.hpp"

namespace velmora {

namespace {

// Whether a trigger.error node watches the failed graph.
bool watches(const Json& node, const std::string& failed_id) {
    const std::string watched =
        value_to_string_or_empty(json_member_or_null(json_member_or_null(node, "params"), "workflowId"));
    return trim_unicode(watched).empty() || watched == failed_id;
}

}  // namespace

std::vector<ErrorTriggerMatch> find_error_triggers(const Json& graphs, const Json& failed_graph,
                                                   const std::string& failed_id) {
    std::vector<ErrorTriggerMatch> matches;
    const std::optional<Json> failed = clone_opt_value(json_member(failed_graph, "id"));
    const Json* matched = nullptr;
    for (const auto [graph, node] : enabled_nodes_of_type(graphs, "trigger.error", DisabledNodes::kept)) {
        // A graph runs once a failure, from its first node that watches the failed graph.
        if (graph == matched) continue;
        if (opt_value_eq(clone_opt_value(json_member(*graph, "id")), failed)) continue;
        if (!watches(*node, failed_id)) continue;
        matched = graph;
        matches.push_back({js_string_or_undefined(json_member(*graph, "id")), js_string_or_undefined(json_member(*node, "id"))});
    }
    return matches;
}

Task<void> error_trigger_fanout(std::shared_ptr<Brain> brain, const GraphRunServices& services, Json failed_graph,
                                std::string message, std::string run_id) {
    const std::string failed_id = js_string_or_undefined(json_member(failed_graph, "id"));
    const std::vector<ErrorTriggerMatch> matches =
        find_error_triggers(load_workflow_graphs(*brain->app.store), failed_graph, failed_id);
    const Json input{{"workflow", {{"id", failed_id}, {"name", json_member_or_null(failed_graph, "name")}}},
                     {"error", {{"message", message}}},
                     {"runId", run_id}};
    for (const ErrorTriggerMatch& match : matches) {
        const Json graphs = load_workflow_graphs(*brain->app.store);
        const Json* graph = graph_with_text_id(graphs, match.graph_id);
        if (!graph) continue;
        auto run = run_graph(brain, services, "error", match.node_id, *graph, input);
        co_await std::move(run);
    }
}

}  // namespace velmora
