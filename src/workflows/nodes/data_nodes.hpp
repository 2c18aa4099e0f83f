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
#include "workflows/nodes/node_table.hpp"

namespace velmora {

// <0, 0 or >0: as numbers when both read as numbers (null counts as 0), else their parameter
// texts by UTF-16 code units.
int compare_values(const Json& a, const Json& b);

// A stable sort by compare_values of the values at `by`, ascending; "desc" reverses it after.
// Keys that do not order consistently (numbers against texts) never break it.
std::vector<Json> sort_items(std::vector<Json> items, std::string_view by, bool descending);

// The executors of the eight transform nodes, for the node table. transform.code runs the
// node's params as stored (`raw_params`), templates and all.
Task<Result<NodeOutcome>> transform_set_node(const NodeCall& call);
Task<Result<NodeOutcome>> transform_code_node(const NodeCall& call);
Task<Result<NodeOutcome>> transform_split_out_node(const NodeCall& call);
Task<Result<NodeOutcome>> transform_aggregate_node(const NodeCall& call);
Task<Result<NodeOutcome>> transform_sort_node(const NodeCall& call);
Task<Result<NodeOutcome>> transform_limit_node(const NodeCall& call);
Task<Result<NodeOutcome>> transform_remove_duplicates_node(const NodeCall& call);
Task<Result<NodeOutcome>> transform_json_node(const NodeCall& call);

}  // namespace velmora
