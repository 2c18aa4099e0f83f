#include "workflows/run/error_triggers.hpp"

#include <utility>

#include "brain/brain.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/text.hpp"
#include "workflows/graphs/graph_format.hpp"
#include "workflows/graphs/graph_store.hpp"
#include "workflows/nodes/node_values.hpp"
#include "workflows/run/run_driver.hpp"

namespace velmora {

namespace {

bool watches(const Json& node, const std::string& failed_id) {
    const Json& type = json_member_or_null(node, "type");
    if (!type.is_string() || type.get_ref<const std::string&>() != "trigger.error") return false;
    const std::string watched =
        value_to_string_or_empty(json_member_or_null(json_member_or_null(node, "params"), "workflowId"));
    return trim_unicode(watched).empty() || watched == failed_id;
}

}  // namespace

std::vector<ErrorTriggerMatch> find_error_triggers(const Json& graphs, const Json& failed_graph,
                                                   const std::string& failed_id) {
    std::vector<ErrorTriggerMatch> matches;
    if (!graphs.is_array()) return matches;
    const std::optional<Json> failed = clone_opt_value(json_member(failed_graph, "id"));
    for (const Json& graph : graphs) {
        if (opt_value_eq(clone_opt_value(json_member(graph, "id")), failed)) continue;
        if (is_truthy(json_member_or_null(graph, "disabled"))) continue;
        const Json& nodes = json_member_or_null(graph, "nodes");
        if (!nodes.is_array()) continue;
        for (const Json& node : nodes)
            if (watches(node, failed_id)) {
                matches.push_back(
                    {opt_value_to_string(json_member(graph, "id")), opt_value_to_string(json_member(node, "id"))});
                break;
            }
    }
    return matches;
}

Task<void> error_trigger_fanout(std::shared_ptr<Brain> brain, const GraphRunServices& services, Json failed_graph,
                                std::string message, std::string run_id) {
    const std::string failed_id = opt_value_to_string(json_member(failed_graph, "id"));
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
