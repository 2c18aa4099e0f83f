#pragma once
// How the tool executor reaches the tools of MCP servers. The MCP client implements this; until
// one is set, a name in the MCP form ("mcp__{server}__{tool}") answers as a server that is not
// connected, never as an unknown built-in tool.
#include <memory>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

class McpToolRoute {
public:
    virtual ~McpToolRoute() = default;
    // Whether an MCP server's tool is offered under this name. Looked at before any built-in
    // tool, so a server's tool wins over a built-in one of the same name.
    virtual bool has_tool(std::string_view exposed_name) const = 0;
    // The whole answer text for the model ("MCP tool error: …" on failure); never fails.
    virtual Task<std::string> call_tool(std::string exposed_name, Json arguments) = 0;
    // The definitions {name, description, parameters} of the tools offered now, offered to the
    // model after the built-in ones.
    virtual Json tool_definitions() const { return Json::array(); }
};

// The route while no MCP client runs.
std::shared_ptr<McpToolRoute> unconnected_mcp_route();

}  // namespace velmora
