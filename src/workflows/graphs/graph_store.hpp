#pragma once
// How the workflows read and change their stored lists. Every change is one read-change-write
// under the store's lock, so a graph the pages save while a run or a tool is working on the same
// list is never written over with an older copy.
#include <functional>
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace velmora {

class Brain;
class Store;

// The stored "workflowGraphs" array, or [] when the key is missing or holds anything else.
Json load_workflow_graphs(const Store& store);

// The first graph whose "id" is exactly the JSON text `id`; nullptr when none is.
const Json* graph_with_text_id(const Json& graphs, std::string_view id);

// Changes one "local" key in a single step and announces the change to the pages. `change` gets
// the stored value (null when missing) and answers whether to store what it left there; it runs
// under the store's lock, so it must not call the store.
void update_local_value(Brain& brain, std::string_view key, const std::function<bool(Json&)>& change);

// The same over "workflowGraphs", which `change` always gets as an array.
void update_workflow_graphs(Brain& brain, const std::function<bool(Json& graphs)>& change);

}  // namespace velmora
