#pragma once
// The MCP servers' tools as the agent sees them: each under a name of its own beside the
// built-in tools ("mcp__{server}__{tool}"), the map from that name back to the server and the
// tool, the status of every server in the store key "mcpStatus", and the side panel's list.
// Everything is rebuilt from the connections as they are and replaced whole; nothing is edited
// in place.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"

namespace velmora {

class Brain;

inline constexpr size_t kMcpToolNameBytes = 64;
inline constexpr size_t kMcpDescriptionChars = 1024;

// ASCII letters, digits and "-" stay; every other character ("_" and each non-ASCII character
// included) becomes one "_".
std::string sanitize_mcp_name(std::string_view text);
// "mcp__{server}__{tool}", both parts sanitised, cut to its first 64 bytes.
std::string mcp_tool_name(std::string_view server, std::string_view tool);

// The text of a "tools/call" result for the model: its content items' texts one a line, or the
// result as JSON when they give nothing; "MCP tool error: …" when the result says isError.
std::string mcp_result_text(const Json& result);

// The connections as one publication read them: the tool records {serverId, serverName, name,
// description, inputSchema} of the ready servers in server-id order, and the "mcpStatus" object.
// `seq` grows with every reading, so publications can be applied in the order they were read.
struct McpSnapshot {
    uint64_t seq = 0;
    Json tools = Json::array();
    Json status = Json::object();
};

// Where an exposed name leads.
struct McpToolTarget {
    std::string server_id;
    std::string tool;
};

// What one publication registers, built from the tool records in their order. Every exposed
// name is unique: a name already taken gets "_2", "_3", … (within the 64 bytes), so two tools
// whose names sanitise or cut alike are both offered and each reaches its own server.
struct McpRegistration {
    Json definitions = Json::array();  // {name, description, parameters}
    std::map<std::string, McpToolTarget, std::less<>> exposed;
    Json panel_list = Json::array();  // {name, server, tool, description, schema}
};

McpRegistration mcp_registration(const Json& tool_records);

class McpToolRegistry {
public:
    explicit McpToolRegistry(asio::any_io_executor executor) : publishing_(std::move(executor)) {}

    // Whether the name is offered now (the executor looks here before any built-in tool).
    bool has_tool(std::string_view exposed_name) const;
    std::optional<McpToolTarget> target(std::string_view exposed_name) const;
    Json definitions() const;
    Json panel_list() const;

    // Replaces the registry with the snapshot's tools, writes "mcpStatus" and sends the side
    // panel its list. A snapshot read before the one applied last changes nothing (false): a
    // slow publication never puts back what a later one replaced.
    friend Task<bool> register_mcp_tools(McpSnapshot snapshot, std::shared_ptr<Brain> brain,
                                         std::shared_ptr<McpToolRegistry> registry);

private:
    Locked<McpRegistration> current_;
    // Held from the comparison to the last write of a publication, so they apply one by one.
    AsyncMutex publishing_;
    uint64_t applied_ = 0;  // under publishing_
};

Task<bool> register_mcp_tools(McpSnapshot snapshot, std::shared_ptr<Brain> brain,
                              std::shared_ptr<McpToolRegistry> registry);

}  // namespace velmora
