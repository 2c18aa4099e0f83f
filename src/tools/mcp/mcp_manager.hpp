#pragma once
// The program's MCP client: the live connections by server id, kept in line with the settings
// by `sync_mcp_servers`, their tools offered to the agent through the tool registry's route, and
// their status published to the store and the side panel. One for the program, made at set-up
// and handed to the brain as its MCP service.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "brain/services.hpp"
#include "platform/async/channels.hpp"
#include "platform/async/task_group.hpp"
#include "tools/mcp/mcp_connection.hpp"
#include "tools/mcp/mcp_registry.hpp"
#include "tools/mcp/mcp_settings.hpp"
#include "tools/mcp_route.hpp"
#include "util/locked.hpp"

namespace velmora {

class Brain;
class HttpClient;

class McpManager final : public McpServers,
                         public McpConnectionHost,
                         public std::enable_shared_from_this<McpManager> {
public:
    // `http` carries the HTTP servers' messages and the sign-in refreshes; the stdio servers'
    // processes are registered in `children`.
    static std::shared_ptr<McpManager> create(asio::any_io_executor executor, std::shared_ptr<HttpClient> http,
                                              ChildRegistry& children, McpTimings timings = {});

    // Brings the connections in line with "mcpServers" and the "mcpAuth:" records: keeps those
    // whose configuration is unchanged, retires the others (their waiting requests get "MCP
    // connection closed" and their process group is killed), starts the new ones without
    // waiting for their handshakes, and publishes. A sync that read the settings before
    // another that has already applied them changes no connection.
    Task<void> sync_mcp_servers(std::shared_ptr<Brain> brain) override;
    // The side panel's list as it was last published.
    Json router_tools(Brain& brain) override;

    // How the tool executor reaches the servers' tools; a tools/call is given `call_limit`.
    std::shared_ptr<McpToolRoute> tool_route(std::chrono::milliseconds call_limit = std::chrono::seconds(30));

    std::shared_ptr<McpConnection> connection(std::string_view server_id) const;
    // The tool records of the ready servers, in server-id order, and the "mcpStatus" object.
    Json collect_mcp_tools() const;
    Json mcp_status_list() const;
    // Both at once, numbered in the order they are read.
    McpSnapshot read_snapshot();
    const std::shared_ptr<McpToolRegistry>& registry() const { return registry_; }

    // Publishes the connections as they are now (what every status change starts in the background).
    Task<void> publish_now(std::shared_ptr<Brain> brain);

    // Exit: retires every connection and ends the manager's tasks. Blocks for at most `limit`;
    // never call it from a runtime worker.
    void shut_down(std::chrono::milliseconds limit = std::chrono::seconds(2));

    // McpConnectionHost
    void spawn_task(std::string name, Task<void> task) override;
    void status_changed() override;

private:
    McpManager(asio::any_io_executor executor, std::shared_ptr<HttpClient> http, ChildRegistry& children,
               McpTimings timings);
    // Under mutex_: every connection's status, and the tools of the ready ones.
    McpSnapshot snapshot_locked() const;
    Task<void> retire_all();

    const asio::any_io_executor executor_;
    const std::shared_ptr<HttpClient> http_;
    ChildRegistry& children_;
    const McpTimings timings_;

    mutable std::mutex mutex_;  // before any connection's state lock, never after
    std::map<std::string, std::shared_ptr<McpConnection>, std::less<>> connections_;
    uint64_t snapshots_read_ = 0;  // under mutex_
    uint64_t sync_applied_ = 0;    // under mutex_: the reading of the last sync that changed connections

    std::mutex sync_reads_mutex_;
    uint64_t sync_reads_ = 0;  // under sync_reads_mutex_, together with the reading of "mcpServers"

    const std::shared_ptr<McpToolRegistry> registry_;
    McpRefreshGuard refresh_guard_;
    Locked<std::weak_ptr<Brain>> brain_;
    StopSignal stopping_;  // ends sign-in refreshes under way at exit
    TaskGroup tasks_;
};

// Retires one connection: closing, its waiting requests answered "MCP connection closed", its
// process stopped, its status "closed".
Task<void> retire_mcp_connection(std::shared_ptr<McpConnection> connection);

// The MCP call of the tool executor: the exposed name's server and tool, the connection's
// status, then "tools/call" within `limit`; the text for the model in every case.
Task<std::string> call_mcp_tool(std::shared_ptr<McpManager> manager, std::string exposed_name, Json arguments,
                                std::chrono::milliseconds limit);

}  // namespace velmora
