#include "workflows/graphs/graph_format.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/js_string.hpp"
#include "util/random_id.hpp"
#include "util/text.hpp"
#include "workflows/graphs/node_types.hpp"
#include "workflows/nodes/node_table.hpp"
#include "workflows/nodes/node_values.hpp"

namespace velmora {

namespace {

std::string trimmed_text(const Json& value) { return std::string(trim_unicode(value_to_string_or_empty(value))); }

std::string unknown_type_text(std::string_view type) {
    return fmt::format("Unknown node type \"{}\". Valid types: {}", type, fmt::join(workflow_node_types(), ", "));
}

bool is_kept_on_error(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text == "stop" || text == "errorPort" || text == "continue";
}

// The node as the graph keeps it: the members of the stored form in their order, and only those.
Json build_node(const Json& given, std::string id, std::string type, size_t position) {
    Json node = Json::object();
    node["id"] = std::move(id);
    node["type"] = std::move(type);
    const Json& params = json_member_or_null(given, "params");
    node["params"] = params.is_object() ? params : Json::object();
    const Json& x = json_member_or_null(given, "x");
    node["x"] = x.is_number() ? x : Json(80);
    const Json& y = json_member_or_null(given, "y");
    node["y"] = y.is_number() ? y : Json(40 + 130 * static_cast<int64_t>(position));
    if (const Json& title = json_member_or_null(given, "title"); is_truthy(title))
        node["title"] = value_to_string(title);
    if (is_truthy(json_member_or_null(given, "continueOnError"))) node["continueOnError"] = true;
    if (const Json& on_error = json_member_or_null(given, "onError"); is_kept_on_error(on_error))
        node["onError"] = on_error;
    if (const Json& retry = json_member_or_null(given, "retry"); retry.is_object()) node["retry"] = retry;
    if (is_truthy(json_member_or_null(given, "disabled"))) node["disabled"] = true;
    return node;
}

Json new_edge(const Json& from, std::string from_port, const Json& to) {
    return Json{
        {"id", "e" + random_id(6)}, {"from", from}, {"fromPort", std::move(from_port)}, {"to", to}, {"toPort", "in"}};
}

}  // namespace

std::string value_display(const Json& value) {
    if (value.is_string()) return "s:" + value.get_ref<const std::string&>();
    return "j:" + dump_json(value);
}

std::string value_display(const Json* value) {
    static const Json null;
    return value_display(value ? *value : null);
}

bool node_has_type(const Json& node, std::string_view type) {
    const Json& given = json_member_or_null(node, "type");
    return given.is_string() && given.get_ref<const std::string&>() == type;
}

Result<Json> normalize_graph_for_save(const Json& args) {
    std::string name = trimmed_text(json_member_or_null(args, "name"));
    if (name.empty()) return fail("A workflow needs a name.");
    const Json& given_nodes = json_member_or_null(args, "nodes");
    if (!given_nodes.is_array() || given_nodes.empty()) return fail("A workflow needs at least one node.");

    Json nodes = Json::array();
    std::unordered_set<std::string> used_ids;
    // The texts an edge may name a node by, each to the node's position in `nodes`.
    std::unordered_map<std::string, size_t> references;
    for (size_t i = 0; i < given_nodes.size(); ++i) {
        const Json& given = given_nodes[i];
        std::string type = trimmed_text(json_member_or_null(given, "type"));
        if (!is_workflow_node_type(type)) return fail(unknown_type_text(type));
        std::string id = trimmed_text(json_member_or_null(given, "id"));
        const bool duplicate = !id.empty() && used_ids.count(id) > 0;
        if (id.empty() || duplicate) id = fmt::format("n{}{}", i + 1, random_id(6));
        used_ids.insert(id);
        references[std::to_string(i + 1)] = i;
        // A node renamed because an earlier node holds its id must not take that id over as a
        // reference: edges naming it belong to the node that keeps it.
        if (const Json& given_id = json_member_or_null(given, "id"); is_truthy(given_id) && !duplicate)
            references[js_string_or_undefined(given_id)] = i;
        references[id] = i;
        nodes.push_back(build_node(given, std::move(id), std::move(type), i));
    }

    bool has_trigger = false;
    for (const Json& node : nodes)
        has_trigger = has_trigger || is_trigger_type(node["type"].get_ref<const std::string&>());
    Json trigger;
    if (!has_trigger) {
        trigger = Json{
            {"id", "n0" + random_id(6)}, {"type", "trigger.manual"}, {"params", Json::object()}, {"x", 80}, {"y", -90}};
    }

    Json edges = Json::array();
    const Json& given_edges = json_member_or_null(args, "edges");
    if (given_edges.is_array() && !given_edges.empty()) {
        for (const Json& edge : given_edges) {
            auto from = references.find(js_string_or_undefined(json_member(edge, "from")));
            auto to = references.find(js_string_or_undefined(json_member(edge, "to")));
            if (from == references.end() || to == references.end() || from->second == to->second) continue;
            const Json& port = json_member_or_null(edge, "fromPort");
            edges.push_back(new_edge(nodes[from->second]["id"], is_truthy(port) ? value_to_string(port) : "out",
                                     nodes[to->second]["id"]));
        }
        if (!has_trigger) edges.insert(edges.begin(), new_edge(trigger["id"], "out", nodes[0]["id"]));
    }
    if (!has_trigger) {
        // On the array itself: the library's insert of a value copies it.
        auto& list = nodes.get_ref<Json::array_t&>();
        list.insert(list.begin(), std::move(trigger));
    }
    if (!given_edges.is_array() || given_edges.empty()) {
        const Json* previous = nullptr;
        for (const Json& node : nodes) {
            if (node_type_row(node["type"].get_ref<const std::string&>()).outside_flow) continue;
            if (previous) edges.push_back(new_edge((*previous)["id"], "out", node["id"]));
            previous = &node;
        }
    }

    Json graph = Json::object();
    graph["name"] = std::move(name);
    graph["description"] = trimmed_text(json_member_or_null(args, "description"));
    graph["nodes"] = std::move(nodes);
    graph["edges"] = std::move(edges);
    return graph;
}

}  // namespace velmora
