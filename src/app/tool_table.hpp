#pragma once
// The tool registry of the running program: every built-in tool whose body is built, registered
// by the module that owns it with its services in hand (`add_<module>_tools(registry, …)`). A
// tool is registered once its body exists; until then a call of it answers "Unknown tool: …".
#include <memory>

#include "tools/browser/image_upload.hpp"
#include "tools/tool_registry.hpp"

namespace velmora {

class Brain;
class Clipboard;
class McpManager;
class Runtime;
struct AppState;
struct Browser;

// The services the tools are bound to; all of them outlive the registry.
struct ToolOwners {
    AppState& state;
    // The browser tools act on it, so the registry is built once it exists.
    Browser& browser;
    std::shared_ptr<Brain> brain;
    ToolTimings timings;
    Runtime& runtime;
    Clipboard& clipboard;
    // Asked before upload_image reads a file from the disk.
    SystemActionGate upload_gate;
    // The MCP servers' tools go through it; without one they answer as servers not connected.
    std::shared_ptr<McpManager> mcp;
};

std::shared_ptr<const ToolRegistry> build_tool_registry(const ToolOwners& owners);

// list_workflow_graphs, save_workflow_graph, run_workflow_graph and delete_workflow_graph, whose
// bodies live in the workflows, which cannot see the registry.
void add_graph_tools(ToolRegistry& registry, std::weak_ptr<Brain> brain);

}  // namespace velmora
