#include "workflows/graphs/graph_tools.hpp"

#include <algorithm>
#include <optional>
#include <vector>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/events.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "util/random_id.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "workflows/graphs/graph_format.hpp"
#include "workflows/graphs/graph_run_request.hpp"
#include "workflows/graphs/graph_store.hpp"
#include "workflows/nodes/node_values.hpp"

namespace velmora {

namespace {

bool has_value(const Json& object, std::string_view key) { return !json_member_or_null(object, key).is_null(); }

std::string lower_name(const Json& graph) {
    return unicode_lower(value_to_string_or_empty(json_member_or_null(graph, "name")));
}

size_t node_count(const Json& graph) {
    const Json& nodes = json_member_or_null(graph, "nodes");
    return nodes.is_array() ? nodes.size() : 0;
}

// The first node the agent sent whose id text is the saved node's.
const Json& raw_node_for(const Json& args, const std::string& id) {
    static const Json empty = Json::object();
    const Json& nodes = json_member_or_null(args, "nodes");
    if (nodes.is_array())
        for (const Json& raw : nodes)
            if (value_to_string_or_empty(json_member_or_null(raw, "id")) == id) return raw;
    return empty;
}

// The saved node with what the canvas holds of it and the agent left out: its place when the
// agent gave none, the error and retry settings and the disabled flag the agent did not send, and
// always its pinned data. Written in the stored form's member order.
Json carry_over(const Json& saved, const Json& stored, const Json& raw) {
    Json node = Json::object();
    for (const char* key : {"id", "type", "params", "x", "y", "title"})
        if (const Json* v = json_member(saved, key)) node[key] = *v;
    for (const char* key : {"x", "y"})
        if (!json_member_or_null(raw, key).is_number() && json_member_or_null(stored, key).is_number())
            node[key] = stored[key];
    if (saved.contains("continueOnError") ||
        (!has_value(raw, "continueOnError") && is_truthy(json_member_or_null(stored, "continueOnError"))))
        node["continueOnError"] = true;
    for (const char* key : {"onError", "retry", "disabled"}) {
        if (const Json* v = json_member(saved, key)) node[key] = *v;
        else if (!has_value(raw, key) && has_value(stored, key)) node[key] = stored[key];
    }
    if (has_value(stored, "pinData")) node["pinData"] = stored["pinData"];
    return node;
}

Json carry_over_nodes(const Json& saved_nodes, const Json& stored_graph, const Json& args) {
    std::unordered_map<std::string, const Json*> stored_by_key;
    if (const Json& stored = json_member_or_null(stored_graph, "nodes"); stored.is_array())
        for (const Json& node : stored) stored_by_key.emplace(value_display(json_member(node, "id")), &node);
    Json nodes = Json::array();
    for (const Json& saved : saved_nodes) {
        auto found = stored_by_key.find(value_display(saved["id"]));
        if (found == stored_by_key.end()) {
            nodes.push_back(saved);
            continue;
        }
        nodes.push_back(carry_over(saved, *found->second, raw_node_for(args, saved["id"].get<std::string>())));
    }
    return nodes;
}

std::optional<size_t> graph_to_update(const Json& graphs, const std::string& id, const std::string& name) {
    if (!id.empty())
        for (size_t i = 0; i < graphs.size(); ++i)
            if (const Json& v = json_member_or_null(graphs[i], "id");
                v.is_string() && v.get_ref<const std::string&>() == id)
                return i;
    const std::string lower = unicode_lower(name);
    for (size_t i = 0; i < graphs.size(); ++i)
        if (lower_name(graphs[i]) == lower) return i;
    return std::nullopt;
}

}  // namespace

const Json* find_workflow_graph(const Json& graphs, const Json& args) {
    if (!args.is_object() || !graphs.is_array()) return nullptr;
    if (const Json& id = json_member_or_null(args, "id"); is_truthy(id)) {
        for (const Json& graph : graphs)
            if (const Json* v = json_member(graph, "id"); v && json_equal(*v, id)) return &graph;
        return nullptr;
    }
    const Json& name = json_member_or_null(args, "name");
    if (is_falsy(name)) return nullptr;
    const std::string wanted = unicode_lower(trim_unicode(js_string_or_undefined(name)));
    for (const Json& graph : graphs)
        if (lower_name(graph) == wanted) return &graph;
    return nullptr;
}

std::string list_workflow_graphs_tool(const Store& store) {
    const Json graphs = load_workflow_graphs(store);
    if (graphs.empty()) return "No visual workflows yet. Use save_workflow_graph to build one.";
    std::string out;
    for (const Json& graph : graphs) {
        if (!out.empty()) out += '\n';
        const std::string description(
            trim_unicode(value_to_string_or_empty(json_member_or_null(graph, "description"))));
        std::string flags;
        if (const Json& nodes = json_member_or_null(graph, "nodes"); nodes.is_array())
            for (const Json& node : nodes)
                if (node_has_type(node, "trigger.chat")) {
                    flags += ", chat-triggered";
                    break;
                }
        if (is_truthy(json_member_or_null(graph, "disabled"))) flags += ", disabled";
        if (const Json& last = json_member_or_null(graph, "lastRun"); is_truthy(last))
            flags += ", last run " + js_string_or_undefined(json_member(last, "status"));
        out += fmt::format("({}) {}{} — {} nodes{}", js_string_or_undefined(json_member(graph, "id")),
                           js_string_or_undefined(json_member(graph, "name")),
                           description.empty() ? std::string() : " — " + description, node_count(graph), flags);
    }
    return out;
}

namespace {

// "{{cred.name}}" with any blanks inside the braces.
bool has_credential_marker(std::string_view text) {
    for (size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at + 2)) {
        size_t i = at + 2;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (text.substr(i).starts_with("cred.") || text.substr(i).starts_with("cred[")) return true;
    }
    return false;
}

bool any_credential_marker(const Json& value) {
    if (value.is_string()) return has_credential_marker(value.get_ref<const std::string&>());
    if (value.is_array() || value.is_object())
        for (const Json& v : value) if (any_credential_marker(v)) return true;
    return false;
}

// The hosts the graph's HTTP request nodes call, in order, each once; an address made while the
// graph runs is named as such.
std::vector<std::string> http_hosts(const Json& nodes) {
    std::vector<std::string> hosts;
    if (!nodes.is_array()) return hosts;
    for (const Json& node : nodes) {
        if (!node_has_type(node, "http.request")) continue;
        const std::string url(trim_unicode(value_to_string_or_empty(json_member_or_null(json_member_or_null(node, "params"), "url"))));
        std::string host;
        if (url.find("{{") != std::string::npos) host = "an address made while it runs";
        else if (auto read = Url::read(url, {.any_scheme = true, .spaces = true}); read && !read->host().empty()) host = ascii_lower(read->host());
        else host = "an address it cannot read";
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
    }
    return hosts;
}

std::string graph_label(const std::string& name, const Json& nodes, std::string_view reason) {
    std::string label = fmt::format("\"{}\" — {}", name, reason);
    const auto hosts = http_hosts(nodes);
    if (!hosts.empty()) {
        label += "; its HTTP requests go to ";
        for (size_t i = 0; i < hosts.size(); ++i) label += (i ? ", " : "") + hosts[i];
    }
    return label;
}

}  // namespace

std::optional<std::string> save_graph_question(const Json& args) {
    const Json& nodes = json_member_or_null(args, "nodes");
    const bool calls_out = !http_hosts(nodes).empty();
    const bool credentials = any_credential_marker(nodes);
    if (!calls_out && !credentials) return std::nullopt;
    std::string name(trim_unicode(value_to_string_or_empty(json_member_or_null(args, "name"))));
    if (name.empty()) name = "Untitled";
    return graph_label(name, nodes, credentials ? "uses your stored credentials" : "makes HTTP requests");
}

std::optional<std::string> run_graph_question(const Brain& brain, const Json& args) {
    const Json graphs = load_workflow_graphs(*brain.app.store);
    const Json* graph = find_workflow_graph(graphs, args);
    if (!graph) return std::nullopt;
    const std::string id = js_string_or_undefined(json_member(*graph, "id"));
    if (!graph_saved_in_run(brain, id)) return std::nullopt;
    std::string name(trim_unicode(value_to_string_or_empty(json_member_or_null(*graph, "name"))));
    if (name.empty()) name = "Untitled";
    return graph_label(name, json_member_or_null(*graph, "nodes"), "saved or changed in this chat");
}

std::string save_workflow_graph_tool(Brain& brain, const Json& args, uint64_t now) {
    auto normalised = normalize_graph_for_save(args);
    if (!normalised) return normalised.error();
    const Json& saved = *normalised;
    const std::string name = saved["name"].get<std::string>();
    const size_t count = saved["nodes"].size();
    const std::string id(trim_unicode(value_to_string_or_empty(json_member_or_null(args, "id"))));

    std::string reply;
    Json built;
    std::string saved_id;
    update_workflow_graphs(brain, [&](Json& graphs) {
        if (auto at = graph_to_update(graphs, id, name)) {
            Json& graph = graphs[*at];
            graph["name"] = saved["name"];
            graph["description"] = saved["description"];
            Json nodes = carry_over_nodes(saved["nodes"], graph, args);
            graph["nodes"] = std::move(nodes);
            graph["edges"] = saved["edges"];
            graph["updatedAt"] = now;
            const Json graph_id = json_member_or_null(graph, "id");
            saved_id = js_string_or_undefined(graph_id);
            built = Json{
                {"type", "wf_built"}, {"graphId", graph_id}, {"name", name}, {"nodeCount", count}, {"updated", true}};
            reply = fmt::format("Updated visual workflow \"{}\" ({}) — {} nodes. It's live in the Workflows tab.", name,
                                js_string_or_undefined(graph_id), count);
            return true;
        }
        const std::string new_id = "g" + base36(now) + random_id(6);
        saved_id = new_id;
        Json graph = Json::object();
        graph["id"] = new_id;
        for (const char* key : {"name", "description", "nodes", "edges"}) graph[key] = saved[key];
        graph["createdAt"] = now;
        graph["updatedAt"] = now;
        // On the array itself: the library's insert of a value copies it.
        auto& list = graphs.get_ref<Json::array_t&>();
        list.insert(list.begin(), std::move(graph));
        built =
            Json{{"type", "wf_built"}, {"graphId", new_id}, {"name", name}, {"nodeCount", count}, {"updated", false}};
        reply = fmt::format(
            "Created visual workflow \"{}\" ({}) with {} nodes. It's now on the Workflows-tab canvas — press Run there, "
            "or ask me to run it.",
            name, new_id, count);
        return true;
    });
    if (!saved_id.empty()) note_graph_saved(brain, std::move(saved_id));
    emit_brain_event(brain, std::move(built));
    return reply;
}

std::string run_workflow_graph_tool(Brain& brain, const Json& args) {
    const Json graphs = load_workflow_graphs(*brain.app.store);
    const Json* graph = find_workflow_graph(graphs, args);
    if (!graph) return "No matching visual workflow. Call list_workflow_graphs to see them.";
    const Json& given = json_member_or_null(args, "input");
    PendingGraphRun run{js_string_or_undefined(json_member(*graph, "id")), given.is_null() ? Json::object() : given};
    brain.pending_graph_run->with([&](std::optional<PendingGraphRun>& slot) { slot = std::move(run); });
    return fmt::format(
        "\"{}\" will run right after this reply — watch the Workflows tab for live node-by-node progress.",
        js_string_or_undefined(json_member(*graph, "name")));
}

std::string delete_workflow_graph_tool(Brain& brain, const Json& args) {
    std::optional<std::string> deleted;
    update_workflow_graphs(brain, [&](Json& graphs) {
        const Json* found = find_workflow_graph(graphs, args);
        if (!found) return false;
        deleted = js_string_or_undefined(json_member(*found, "name"));
        const std::optional<Json> id = clone_opt_value(json_member(*found, "id"));
        Json kept = Json::array();
        for (Json& graph : graphs)
            if (!opt_value_eq(clone_opt_value(json_member(graph, "id")), id)) kept.push_back(std::move(graph));
        graphs = std::move(kept);
        return true;
    });
    if (!deleted) return "No matching visual workflow to delete.";
    return fmt::format("Deleted visual workflow \"{}\".", *deleted);
}

}  // namespace velmora
