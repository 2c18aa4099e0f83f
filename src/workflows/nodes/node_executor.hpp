#pragma once
// One node of a workflow graph: its parameters rendered (templating), credential markers
// resolved for the node types that may use credentials, its work done by its type's row of the
// node table (nodes/node_table), and the ports to follow with its output, or its error text. The run engine does the rest: pinned data, retries, loops,
// sub-workflows, recording the result and following the edges.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/rules/agents.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "workflows/nodes/expression_scope.hpp"

namespace velmora {

class Brain;
class DesktopNotifier;
class ScriptClient;

struct NodeOutcome {
    // The ports to follow, in the order the node chose them; none ends the branch.
    std::vector<std::string> ports;
    Json output;
};

// What the executor uses besides the brain.
struct NodeServices {
    ScriptClient& scripts;
    // flow.notify's desktop notification; without one only the side panel's notice goes out.
    const DesktopNotifier* notifier = nullptr;
    // How often flow.wait looks at the run's stop request (it also wakes on the stop itself).
    std::chrono::milliseconds wait_poll{200};
};

// The node's outcome or its error text. `scope` is the run's (the caller keeps it alive until
// the task ends): transform.set, transform.code and the item-wise logic.filter change it. The
// browser, tool and MCP nodes go through the tool call road with no rule agent and no tool events.
Task<Result<NodeOutcome>> execute_node(std::shared_ptr<Brain> brain, Json node, ExpressionScope& scope,
                                       AgentsConfig agents, NodeServices services);

// The logic nodes' test. == and != compare texts (absent and null are empty, other values their
// compact JSON); gt, lt, gte and lte compare numbers when both sides are numbers, else texts by
// UTF-16 code units; contains and not_contains ignore letter case; truthy and falsy also count
// the texts "0" and "false" as false; regex tests the left text against the right pattern.
// Any other operator is false.
Task<bool> test_condition(const std::optional<Json>& left, std::string_view op, const std::optional<Json>& right,
                          ScriptClient& scripts);

// The edge's "fromPort" text when it is truthy, else "out".
std::string edge_from_port(const Json& edge);
// The "to" of each edge whose port is "loop", in edge order.
std::vector<Json> loop_port_targets(const std::vector<const Json*>& edges);

}  // namespace velmora
