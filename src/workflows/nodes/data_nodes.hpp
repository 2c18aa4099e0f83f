#pragma once
// The transform nodes: they reshape data inside a run without leaving the program. Each takes
// the node's rendered parameters (credential markers already gone) and the run's scope, and gives
// the node's output or its error text; all of them follow the port "out".
#include <string_view>
#include <vector>

#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "workflows/nodes/expression_scope.hpp"

namespace velmora {

class ScriptClient;

// <0, 0 or >0: as numbers when both read as numbers (null counts as 0), else their parameter
// texts by UTF-16 code units.
int compare_values(const Json& a, const Json& b);

// A stable sort by compare_values of the values at `by`, ascending; "desc" reverses it after.
// Keys that do not order consistently (numbers against texts) never break it.
std::vector<Json> sort_items(std::vector<Json> items, std::string_view by, bool descending);

bool is_transform_node(std::string_view type);

// One transform node. `raw_params` are the node's params as stored: transform.code runs its code
// as written, templates and all.
Task<Result<Json>> run_transform_node(std::string_view type, const Json& params, const Json& raw_params,
                                      ExpressionScope& scope, ScriptClient& scripts);

}  // namespace velmora
