#pragma once
// The chat box of the workflow editor: the user's message becomes an ordinary agent turn in the
// active conversation whose system prompt carries the graph being edited, so the agent changes
// that graph in place with save_workflow_graph. The graph is read afresh for every message.
#include <memory>
#include <string>

#include "util/json.hpp"

namespace velmora {

class Brain;

inline constexpr const char* kWorkflowGoneText = "That workflow no longer exists.";

// What the agent is shown of a graph: {id?, name?, description, nodes, edges}, each node {id?,
// type?, title, params, x?, y?, continueOnError, onError?, retry?, disabled?, pinned?} (whether
// it has pinned data, never the data), each edge {from?, fromPort, to?}.
Json compact_graph(const Json& graph);

// The eight lines that open the editing turn's extra system text, the graph written with
// two-space indentation among them.
std::string workflow_edit_preamble(const Json& graph);

// Starts the editing turn for the stored graph of this id (a text; a number never matches). A
// graph that is gone is answered with the error event; a brain that another run took since the
// panel asked, with the busy notice.
void workflow_edit_turn(const std::shared_ptr<Brain>& brain, std::string text, std::string graph_id);

}  // namespace velmora
