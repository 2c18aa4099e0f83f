#include "tools/mcp_route.hpp"

#include <fmt/format.h>

namespace velmora {

namespace {

constexpr std::string_view kMcpPrefix = "mcp__";

class UnconnectedMcpRoute final : public McpToolRoute {
public:
    bool has_tool(std::string_view name) const override { return name.starts_with(kMcpPrefix); }

    Task<std::string> call_tool(std::string name, Json) override {
        std::string_view server = std::string_view(name).substr(kMcpPrefix.size());
        server = server.substr(0, server.find("__"));
        co_return fmt::format("MCP tool error: MCP server \"{}\" is not connected (closed).", server);
    }
};

}  // namespace

std::shared_ptr<McpToolRoute> unconnected_mcp_route() { return std::make_shared<UnconnectedMcpRoute>(); }

}  // namespace velmora
