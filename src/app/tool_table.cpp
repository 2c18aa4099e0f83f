#include "app/tool_table.hpp"

#include "brain/brain.hpp"
#include "shell/app_state.hpp"
#include "tools/agent/agent_tools.hpp"
#include "tools/agent/memory_tools.hpp"
#include "tools/agent/plan_tools.hpp"
#include "tools/agent/task_tools.hpp"
#include "tools/brain_text_tool.hpp"
#include "tools/browser/browser_tools.hpp"
#include "tools/desktop/desktop_tools.hpp"
#include "tools/mcp/mcp_manager.hpp"
#include "workflows/graphs/graph_tools.hpp"

namespace velmora {

namespace {

std::string list_graphs(Brain& brain, const Json&) { return list_workflow_graphs_tool(*brain.app.store); }
std::string save_graph(Brain& brain, const Json& args) { return save_workflow_graph_tool(brain, args); }

}  // namespace

void add_graph_tools(ToolRegistry& registry, std::weak_ptr<Brain> brain) {
    for (auto [name, tool] : {std::pair<const char*, BrainTextTool>{"list_workflow_graphs", list_graphs},
                              {"save_workflow_graph", save_graph},
                              {"run_workflow_graph", run_workflow_graph_tool},
                              {"delete_workflow_graph", delete_workflow_graph_tool}})
        registry.add(name, brain_text_tool(brain, tool));
    registry.add_question("save_workflow_graph", [](const Json& args) { return save_graph_question(args); });
    registry.add_question("run_workflow_graph", [brain](const Json& args) -> std::optional<std::string> {
        const auto held = brain.lock();
        return held ? run_graph_question(*held, args) : std::nullopt;
    });
}

std::shared_ptr<const ToolRegistry> build_tool_registry(const ToolOwners& owners) {
    auto registry = std::make_shared<ToolRegistry>();
    // One add_<module>_tools call per module that owns tools, with `owners` in hand.
    BrowserToolOptions browser;
    browser.gate = owners.upload_gate;
    add_browser_tools(*registry, owners.brain, owners.browser, std::move(browser));
    add_desktop_tools(*registry, owners.runtime, owners.clipboard);
    add_agent_tools(*registry, owners.brain);
    add_memory_tools(*registry, *owners.brain->memory, owners.state);
    add_plan_tools(*registry, owners.brain);
    add_task_tools(*registry, owners.state);
    add_graph_tools(*registry, owners.brain);
    if (owners.mcp) registry->set_mcp_route(owners.mcp->tool_route(owners.timings.mcp_call));
    return registry;
}

}  // namespace velmora
