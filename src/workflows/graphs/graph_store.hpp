#pragma once
// How the workflows read and change their stored lists. Every change is one read-change-write
// under the store's lock, so a graph the pages save while a run or a tool is working on the same
// list is never written over with an older copy.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/json.hpp"

namespace velmora {

class Brain;
class Store;

// The stored "workflowGraphs" array, or [] when the key is missing or holds anything else.
Json load_workflow_graphs(const Store& store);

// The "id" of every graph of that array as a text (js_string_or_undefined), read where the list
// lies instead of copying it.
std::unordered_set<std::string> workflow_graph_ids(const Store& store);

// The first graph whose "id" is exactly the JSON text `id`; nullptr when none is.
const Json* graph_with_text_id(const Json& graphs, std::string_view id);

// One node of a stored graph, both pointing into the list they were found in.
struct GraphNode {
    const Json* graph;
    const Json* node;
};

// Whether a node's own "disabled" leaves it out. The error triggers keep it: a run that starts
// at a disabled trigger node passes its input on through it, so such a node still starts its
// graph; a disabled schedule or webhook trigger is not set up at all.
enum class DisabledNodes { skipped, kept };

// The nodes whose "type" is exactly `type` (node_has_type) of every graph that is not disabled
// (truthy "disabled"), in list order and, within a graph, in node order. A graph whose "nodes" is
// no array has none; `graphs` that is no array gives none.
std::vector<GraphNode> enabled_nodes_of_type(const Json& graphs, std::string_view type,
                                             DisabledNodes disabled_nodes = DisabledNodes::skipped);

// Changes one "local" key in a single step and announces the change to the pages. `change` gets
// the stored value itself (null when missing) and answers whether it changed it; one that answers
// false must have left it as it was. It runs under the store's lock, so it must not call the store.
void update_local_value(Brain& brain, std::string_view key, const std::function<bool(Json&)>& change);

// The same over "workflowGraphs", which `change` always gets as an array.
void update_workflow_graphs(Brain& brain, const std::function<bool(Json& graphs)>& change);

}  // namespace velmora
