#pragma once
// The agent's hands as the brain sees them: the tools a run is offered and the road each of its
// tool calls takes. Also the agent tool that belongs to the agent core (spawn_subagents).
#include <memory>

#include "brain/services.hpp"
#include "tools/tool_registry.hpp"

namespace velmora {

class ProgramAgentTools final : public AgentTools {
public:
    Json tool_definitions(Brain& brain, const PermissionRules& rules, bool subagent) override;
    Task<ToolResult> run_tool_call(std::shared_ptr<Brain> brain, ToolCall call, Json settings, RuleAgent agent,
                                   bool emit_events) override;
};

// spawn_subagents. The brain is held weakly: the registry it is in belongs to the brain.
void add_agent_tools(ToolRegistry& registry, std::weak_ptr<Brain> brain);

}  // namespace velmora
