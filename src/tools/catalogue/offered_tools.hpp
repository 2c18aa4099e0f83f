#pragma once
// Which of the joined definitions a run offers to the model: a tool the run's rules deny on every
// site is left out (the model would only be refused), and a sub-agent is never offered
// spawn_subagents. What remains keeps its order.
#include "brain/rules/permissions.hpp"
#include "util/json.hpp"

namespace velmora {

enum class ToolRunKind { agent_turn, subagent };

// A definition without a text "name" is judged by the rules as the empty name. A value that is
// not an array offers nothing.
Json offered_tool_definitions(const Json& definitions, const PermissionRules& rules, ToolRunKind run);

}  // namespace velmora
