#pragma once
// The node types a workflow graph may hold: the keys of the node table (nodes/node_table), in its
// order. The graph validator accepts exactly these and quotes them in this order when it refuses
// a type; the graph tool offers the same list to the model, so the model is never shown a type
// that saving would refuse. Names only, so that the tool catalogue can read them without seeing
// the engine.
#include <string_view>
#include <vector>

namespace velmora {

const std::vector<std::string_view>& workflow_node_types();

// Exact match: letter case and blanks count.
bool is_workflow_node_type(std::string_view type);

}  // namespace velmora
