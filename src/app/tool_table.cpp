#include "app/tool_table.hpp"

#include "brain/brain.hpp"
#include "tools/agent/agent_tools.hpp"
#include "tools/agent/memory_tools.hpp"
#include "tools/agent/plan_tools.hpp"
#include "tools/agent/task_tools.hpp"
#include "tools/browser/browser_tools.hpp"
#include "tools/desktop/desktop_tools.hpp"
#include "tools/mcp/mcp_manager.hpp"

namespace velmora {

std::shared_ptr<const ToolRegistry> build_tool_registry(const ToolOwners& owners) {
    auto registry = std::make_shared<ToolRegistry>();
    // One add_<module>_tools call per module that owns tools, with `owners` in hand.
    BrowserToolOptions browser;
    browser.gate = owners.upload_gate;
    add_browser_tools(*registry, owners.brain, std::move(browser));
    add_desktop_tools(*registry, owners.runtime, owners.clipboard);
    add_agent_tools(*registry, owners.brain);
    add_memory_tools(*registry, *owners.brain->memory, owners.state);
    add_plan_tools(*registry, owners.brain);
    add_task_tools(*registry, owners.state);
    if (owners.mcp) registry->set_mcp_route(owners.mcp->tool_route(owners.timings.mcp_call));
    return registry;
}

}  // namespace velmora
