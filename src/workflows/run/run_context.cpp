#include "workflows/run/run_context.hpp"

#include "util/js_string.hpp"
#include "workflows/graphs/graph_format.hpp"
#include "workflows/nodes/node_table.hpp"

namespace velmora {

namespace {

std::string type_text(const Json& node) { return value_to_string_or_empty(json_member_or_null(node, "type")); }

bool is_outside_flow(const Json& node) { return node_type_row(type_text(node)).outside_flow; }

}  // namespace

GraphRunContext build_run_context(const Json& graph) {
    GraphRunContext context;
    if (const Json& nodes = json_member_or_null(graph, "nodes"); nodes.is_array()) {
        context.nodes.reserve(nodes.size());
        context.node_index.reserve(nodes.size());
        for (const Json& node : nodes) context.nodes.push_back(&node);
    }
    for (size_t i = 0; i < context.nodes.size(); ++i)
        context.node_index[value_display(json_member(*context.nodes[i], "id"))] = i;
    if (const Json& edges = json_member_or_null(graph, "edges"); edges.is_array())
        for (const Json& edge : edges) {
            std::string from = value_display(json_member(edge, "from"));
            std::string to = value_display(json_member(edge, "to"));
            if (!context.node_index.count(from) || !context.node_index.count(to)) continue;
            ++context.incoming_count[std::move(to)];
            context.edges_by_source[std::move(from)].push_back(&edge);
        }
    context.graph_id = json_member_or_null(graph, "id");
    return context;
}

GraphRunState new_graph_run_state(bool manual_run) {
    GraphRunState state;
    state.manual_run = manual_run;
    return state;
}

bool has_node(const GraphRunContext& context, std::string_view key) {
    return context.node_index.find(std::string(key)) != context.node_index.end();
}

std::vector<Json> manual_trigger_ids(const std::vector<const Json*>& nodes) {
    std::vector<Json> ids;
    for (const Json* node : nodes)
        if (node_has_type(*node, "trigger.manual"))
            ids.push_back(json_member_or_null(*node, "id"));
    return ids;
}

std::vector<Json> root_node_ids(const std::vector<const Json*>& nodes,
                                const std::unordered_map<std::string, uint64_t>& incoming_count) {
    std::vector<Json> ids;
    for (const Json* node : nodes)
        if (!is_outside_flow(*node) && !incoming_count.count(value_display(json_member(*node, "id"))))
            ids.push_back(json_member_or_null(*node, "id"));
    return ids;
}

std::vector<Json> runnable_node_ids(const std::vector<const Json*>& nodes, size_t n) {
    std::vector<Json> ids;
    for (const Json* node : nodes) {
        if (ids.size() >= n) break;
        if (!is_outside_flow(*node)) ids.push_back(json_member_or_null(*node, "id"));
    }
    return ids;
}

Json graph_step_list(const Json& nodes) {
    Json steps = Json::array();
    if (!nodes.is_array()) return steps;
    steps.get_ref<Json::array_t&>().reserve(nodes.size());
    for (const Json& node : nodes) {
        const std::string type = type_text(node);
        if (is_trigger_type(type) || node_type_row(type).outside_flow) continue;
        const Json& title = json_member_or_null(node, "title");
        Json step = object_with_room(3);
        append_new_member(step, "id", json_member_or_null(node, "id"));
        append_new_member(step, "type", json_member_or_null(node, "type"));
        append_new_member(step, "title", is_truthy(title) ? title : Json(""));
        steps.push_back(std::move(step));
    }
    return steps;
}

std::vector<Json> seed_run_queue(const GraphRunContext& context, const std::optional<std::string>& start) {
    if (start && has_node(context, value_display(Json(*start)))) return {Json(*start)};
    if (auto ids = manual_trigger_ids(context.nodes); !ids.empty()) return ids;
    if (auto ids = root_node_ids(context.nodes, context.incoming_count); !ids.empty()) return ids;
    return runnable_node_ids(context.nodes, 1);
}

}  // namespace velmora
