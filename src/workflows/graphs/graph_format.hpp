#pragma once
// The stored form of a workflow graph ("workflowGraphs": an array of graphs, each {id, name,
// description, nodes, edges, createdAt, updatedAt, lastRun?, disabled?}) and the normaliser that
// every graph the agent writes passes through. Graphs the pages write are not normalised, so
// every reader takes each member as optional.
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

inline constexpr std::string_view kWorkflowGraphsKey = "workflowGraphs";

// The key a node id is found by in every map of the engine: "s:" and the text for a text id,
// "j:" and the compact JSON for any other value, so that the text "1" and the number 1 stay
// apart. An absent id counts as null.
std::string value_display(const Json& value);
std::string value_display(const Json* value);

// Whether the node's "type" is the JSON text `type`, exactly: letter case and blanks count, and
// a type that is no text (an array holding the text, say) never is.
bool node_has_type(const Json& node, std::string_view type);

// The agent's save arguments {name, description?, nodes, edges?} made into a graph {name,
// description, nodes, edges} (no id, no times), or the one sentence that says what is missing:
// a name, a node, or a type of the known list. Unresolvable and self-referencing edges go
// silently. Reads and writes no store.
Result<Json> normalize_graph_for_save(const Json& args);

}  // namespace velmora
