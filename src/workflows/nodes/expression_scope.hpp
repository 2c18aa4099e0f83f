#pragma once
// What a template expression of a node's parameters can reach while the node runs.
#include <optional>

#include "util/json.hpp"

namespace velmora {

struct ExpressionScope {
    Json vars = Json::object();   // the run's variables; transform.set and transform.code change them
    Json nodes = Json::object();  // the outputs of the nodes that ran so far, by node id
    Json env = Json::object();    // the run's environment; transform.code may replace it
    Json input;                   // the input of the node being run
    // The element a loop or an item-wise filter is at, and its 0-based position; absent
    // (undefined to a script, not null) outside one.
    std::optional<Json> item;
    std::optional<Json> index;
};

}  // namespace velmora
