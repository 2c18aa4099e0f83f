#include "workflows/panel/edit_chat.hpp"

#include <utility>

#include "brain/brain.hpp"
#include "brain/events.hpp"
#include "brain/turn/agent_turn.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "workflows/graphs/graph_store.hpp"
#include "workflows/nodes/node_values.hpp"

namespace velmora {

namespace {

void copy_if_present(Json& out, const Json& from, const char* key) {
    if (const Json* v = json_member(from, key)) out[key] = *v;
}

Json truthy_or(const Json& from, const char* key, Json fallback) {
    const Json& v = json_member_or_null(from, key);
    return is_truthy(v) ? v : std::move(fallback);
}

Json compact_node(const Json& node) {
    Json out = Json::object();
    copy_if_present(out, node, "id");
    copy_if_present(out, node, "type");
    out["title"] = truthy_or(node, "title", Json(""));
    out["params"] = truthy_or(node, "params", Json::object());
    copy_if_present(out, node, "x");
    copy_if_present(out, node, "y");
    out["continueOnError"] = is_truthy(json_member_or_null(node, "continueOnError"));
    copy_if_present(out, node, "onError");
    copy_if_present(out, node, "retry");
    copy_if_present(out, node, "disabled");
    if (const Json* pinned = json_member(node, "pinData"); pinned && !pinned->is_null()) out["pinned"] = true;
    return out;
}

Json compact_edge(const Json& edge) {
    Json out = Json::object();
    copy_if_present(out, edge, "from");
    out["fromPort"] = truthy_or(edge, "fromPort", Json("out"));
    copy_if_present(out, edge, "to");
    return out;
}

}  // namespace

Json compact_graph(const Json& graph) {
    Json out = Json::object();
    copy_if_present(out, graph, "id");
    copy_if_present(out, graph, "name");
    out["description"] = truthy_or(graph, "description", Json(""));
    Json nodes = Json::array(), edges = Json::array();
    if (const Json& given = json_member_or_null(graph, "nodes"); given.is_array())
        for (const Json& node : given) nodes.push_back(compact_node(node));
    if (const Json& given = json_member_or_null(graph, "edges"); given.is_array())
        for (const Json& edge : given) edges.push_back(compact_edge(edge));
    out["nodes"] = std::move(nodes);
    out["edges"] = std::move(edges);
    return out;
}

std::string workflow_edit_preamble(const Json& graph) {
    const std::string id = js_string_or_undefined(json_member(graph, "id"));
    std::string text = "WORKFLOW EDITING SESSION\n";
    text += "The user is editing a visual workflow on the Workflows tab and is chatting from inside its editor. "
            "Apply their requested changes to THIS workflow (do not create a separate one).\n";
    text += "To change it, call save_workflow_graph with id \"" + id +
            "\" and the desired name so it upserts this workflow in place, including when the user asks to rename "
            "it. save_workflow_graph REPLACES the graph, so always pass the FULL desired node and edge list, "
            "preserving stable ids, x/y placement, continueOnError, and every existing node the user did not ask "
            "to change.\n";
    text += "After editing, reply in one or two short sentences describing what you changed. If the user only asks "
            "a question about the workflow, answer it without calling save_workflow_graph.\n";
    text += "Current workflow definition:\n";
    text += "```json\n";
    text += dump_json(compact_graph(graph), 2) + "\n";
    text += "```";
    return text;
}

void workflow_edit_turn(const std::shared_ptr<Brain>& brain, std::string text, std::string graph_id) {
    const Json graphs = load_workflow_graphs(*brain->app.store);
    const Json* graph = graph_with_text_id(graphs, graph_id);
    if (!graph) {
        emit_brain_event(*brain, Json{{"type", "error"}, {"error", kWorkflowGoneText}});
        return;
    }
    TurnOptions options;
    options.extra_system_text = workflow_edit_preamble(*graph);
    options.announce_history = true;
    // The panel asked while the brain was free; a run that took it since must not swallow the
    // message without a word.
    if (start_agent_turn(brain, std::move(text), Json::array(), std::move(options)) == TurnStart::busy)
        emit_busy_notice(*brain);
}

}  // namespace velmora
