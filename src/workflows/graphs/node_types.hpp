#pragma once
// The node types a workflow graph may hold. The graph validator accepts exactly these and quotes
// them in this order when it refuses a type; the graph tool offers the same list to the model, so
// the model is never shown a type that saving would refuse.
#include <algorithm>
#include <array>
#include <string_view>

namespace velmora {

inline constexpr std::array<std::string_view, 36> kWorkflowNodeTypes = {
    "trigger.manual", "trigger.schedule", "trigger.webhook", "trigger.chat", "trigger.error",
    "ai.agent", "ai.prompt",
    "browser.navigate", "browser.readPage", "browser.click", "browser.type", "browser.scroll", "browser.findText",
    "browser.wait",
    "tool", "mcp.tool", "http.request",
    "logic.if", "logic.switch", "logic.filter",
    "transform.set", "transform.code", "transform.splitOut", "transform.aggregate", "transform.sort",
    "transform.limit", "transform.removeDuplicates", "transform.json",
    "flow.merge", "flow.forEach", "flow.wait", "flow.noop", "flow.stop", "flow.subworkflow", "flow.notify",
    "note",
};

// Exact match: letter case and blanks count.
inline bool is_workflow_node_type(std::string_view type) {
    return std::find(kWorkflowNodeTypes.begin(), kWorkflowNodeTypes.end(), type) != kWorkflowNodeTypes.end();
}

}  // namespace velmora
