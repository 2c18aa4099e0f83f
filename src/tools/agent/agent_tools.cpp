#include "tools/agent/agent_tools.hpp"

#include <utility>

#include "brain/brain.hpp"
#include "brain/turn/subagents.hpp"
#include "tools/catalogue/offered_tools.hpp"
#include "tools/catalogue/tool_catalogues.hpp"
#include "tools/tool_runner.hpp"

namespace velmora {

namespace {

Task<ToolOutput> spawn_subagents_tool(std::weak_ptr<Brain> weak, Json args, Json settings) {
    auto brain = weak.lock();
    if (!brain) co_return ToolOutput{"The program is shutting down.", std::nullopt};
    std::string text = co_await run_spawn_subagents(std::move(brain), std::move(args), std::move(settings));
    co_return ToolOutput{std::move(text), std::nullopt};
}

}  // namespace

Json ProgramAgentTools::tool_definitions(Brain& brain, const PermissionRules& rules, bool subagent) {
    // The MCP servers' tools as the route offers them now, after the built-in ones.
    const std::shared_ptr<const ToolRegistry> registry = brain.tool_registry.copy();
    Json mcp = registry && registry->mcp_route() ? registry->mcp_route()->tool_definitions() : Json::array();
    return offered_tool_definitions(joined_tool_definitions(mcp), rules,
                                    subagent ? ToolRunKind::subagent : ToolRunKind::agent_turn);
}

Task<ToolResult> ProgramAgentTools::run_tool_call(std::shared_ptr<Brain> brain, ToolCall call, Json settings,
                                                  RuleAgent agent, bool emit_events) {
    co_return co_await velmora::run_tool_call(std::move(brain), std::move(call), std::move(settings), std::move(agent),
                                              emit_events);
}

void add_agent_tools(ToolRegistry& registry, std::weak_ptr<Brain> brain) {
    registry.add("spawn_subagents", [brain = std::move(brain)](Json args, Json settings) {
        return spawn_subagents_tool(brain, std::move(args), std::move(settings));
    });
}

}  // namespace velmora
