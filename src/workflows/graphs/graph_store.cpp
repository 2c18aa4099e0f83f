#include "workflows/graphs/graph_store.hpp"

#include <utility>

#include "brain/brain.hpp"
#include "shell/app_state.hpp"
#include "shell/events/storage_events.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "workflows/graphs/graph_format.hpp"

namespace velmora {

Json load_workflow_graphs(const Store& store) {
    Json graphs = store.store_get(kWorkflowGraphsKey);
    // Two statements: a conditional expression would copy the list once more.
    if (!graphs.is_array()) return Json::array();
    return graphs;
}

std::unordered_set<std::string> workflow_graph_ids(const Store& store) {
    std::unordered_set<std::string> ids;
    store.store_read_in_place(kWorkflowGraphsKey, [&](const Json* graphs) {
        if (!graphs || !graphs->is_array()) return;
        for (const Json& graph : *graphs) ids.insert(js_string_or_undefined(json_member(graph, "id")));
    });
    return ids;
}

const Json* graph_with_text_id(const Json& graphs, std::string_view id) {
    if (!graphs.is_array()) return nullptr;
    for (const Json& graph : graphs)
        if (const Json* value = json_member(graph, "id");
            value && value->is_string() && value->get_ref<const std::string&>() == id)
            return &graph;
    return nullptr;
}

std::vector<GraphNode> enabled_nodes_of_type(const Json& graphs, std::string_view type,
                                             DisabledNodes disabled_nodes) {
    std::vector<GraphNode> found;
    if (!graphs.is_array()) return found;
    for (const Json& graph : graphs) {
        if (is_truthy(json_member_or_null(graph, "disabled"))) continue;
        const Json& nodes = json_member_or_null(graph, "nodes");
        if (!nodes.is_array()) continue;
        for (const Json& node : nodes) {
            if (!node_has_type(node, type)) continue;
            if (disabled_nodes == DisabledNodes::skipped && is_truthy(json_member_or_null(node, "disabled"))) continue;
            found.push_back(GraphNode{&graph, &node});
        }
    }
    return found;
}

void update_local_value(Brain& brain, std::string_view key, const std::function<bool(Json&)>& change) {
    // In place: a run history can hold tens of megabytes.
    notify_storage_changed(brain.app, "local", brain.app.store->store_edit("local", key, change));
}

void update_workflow_graphs(Brain& brain, const std::function<bool(Json& graphs)>& change) {
    update_local_value(brain, kWorkflowGraphsKey, [&](Json& value) {
        const bool replaced = !value.is_array();
        if (replaced) value = Json::array();
        return change(value) || replaced;
    });
}

}  // namespace velmora
