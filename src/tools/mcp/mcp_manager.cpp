#include "tools/mcp/mcp_manager.hpp"

#include <future>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "brain/brain.hpp"
#include "platform/log.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"

namespace velmora {

namespace {

Json tool_record(const McpConnection& connection, const McpTool& tool) {
    Json record = Json::object();
    record["serverId"] = connection.id;
    record["serverName"] = connection.display_name();
    record["name"] = tool.name;
    record["description"] = tool.description;
    record["inputSchema"] = tool.input_schema;
    return record;
}

Json server_status(const McpConnection& connection, const McpConnectionState& state) {
    Json status = Json::object();
    status["name"] = connection.display_name();
    status["status"] = state.status;
    status["error"] = state.error;
    // A server that is not ready offers no tools (its calls answer "Unknown tool"), whatever it
    // listed before it failed.
    status["tools"] = state.status == "ready" ? static_cast<uint64_t>(state.tools.size()) : uint64_t{0};
    return status;
}

Task<void> publish_in_background(std::weak_ptr<McpManager> weak, std::weak_ptr<Brain> weak_brain) {
    auto brain = weak_brain.lock();
    auto manager = weak.lock();
    if (!brain || !manager) co_return;
    co_await manager->publish_now(std::move(brain));
}

class ManagerRoute final : public McpToolRoute {
public:
    ManagerRoute(std::weak_ptr<McpManager> manager, std::chrono::milliseconds limit)
        : manager_(std::move(manager)), limit_(limit) {}

    bool has_tool(std::string_view exposed_name) const override {
        auto manager = manager_.lock();
        return manager && manager->registry()->has_tool(exposed_name);
    }

    Json tool_definitions() const override {
        auto manager = manager_.lock();
        return manager ? manager->registry()->definitions() : Json::array();
    }

    Task<std::string> call_tool(std::string exposed_name, Json arguments) override {
        auto manager = manager_.lock();
        if (!manager) co_return fmt::format("Unknown MCP tool: {}", exposed_name);
        co_return co_await call_mcp_tool(std::move(manager), std::move(exposed_name), std::move(arguments), limit_);
    }

private:
    std::weak_ptr<McpManager> manager_;
    std::chrono::milliseconds limit_;
};

Task<Result<Json>> call_on_connection(std::shared_ptr<McpConnection> connection, std::string tool, Json arguments,
                                      std::chrono::milliseconds limit) {
    auto [status, error] = connection->state.with(
        [](const McpConnectionState& s) { return std::pair<std::string, std::string>(s.status, s.error); });
    if (status != "ready")
        co_return fail(fmt::format("MCP server \"{}\" is not connected ({}{}).", connection->id, status,
                                   error.empty() ? std::string() : ": " + error));
    Json params = Json::object();
    params["name"] = std::move(tool);
    params["arguments"] = std::move(arguments);
    co_return co_await mcp_request(std::move(connection), "tools/call", std::move(params), limit);
}

}  // namespace

std::shared_ptr<McpManager> McpManager::create(asio::any_io_executor executor, std::shared_ptr<HttpClient> http,
                                               ChildRegistry& children, McpTimings timings) {
    return std::shared_ptr<McpManager>(new McpManager(std::move(executor), std::move(http), children, timings));
}

McpManager::McpManager(asio::any_io_executor executor, std::shared_ptr<HttpClient> http, ChildRegistry& children,
                       McpTimings timings)
    : executor_(executor),
      http_(std::move(http)),
      children_(children),
      timings_(timings),
      registry_(std::make_shared<McpToolRegistry>(executor)),
      stopping_(executor),
      tasks_(executor, "mcp") {}

// ---- sync ---------------------------------------------------------------------------------

Task<void> McpManager::sync_mcp_servers(std::shared_ptr<Brain> brain) {
    brain_.with([&](std::weak_ptr<Brain>& b) { b = brain; });
    const Store& store = *brain->app.store;
    uint64_t reading = 0;
    Json servers;
    {
        std::lock_guard lock(sync_reads_mutex_);
        reading = ++sync_reads_;
        servers = store.store_get("mcpServers");
    }
    if (!servers.is_array()) servers = Json::array();

    std::vector<Json> resolved;
    resolved.reserve(servers.size());
    for (const Json& item : servers) {
        std::optional<std::string> token;
        if (mcp_entry_takes_bearer(item)) {
            std::string id = json_string_member(item, "id").value_or("");
            token = co_await mcp_access_token(brain, *http_, refresh_guard_, std::move(id), timings_, stopping_);
        }
        resolved.push_back(resolve_mcp_entry(item, token));
    }
    // A later item with the same id replaces an earlier one.
    std::map<std::string, Json, std::less<>> wanted;
    for (Json& entry : resolved)
        if (auto id = wanted_mcp_server_id(entry)) wanted.insert_or_assign(std::move(*id), std::move(entry));

    std::vector<std::shared_ptr<McpConnection>> retiring;
    {
        std::lock_guard lock(mutex_);
        if (reading >= sync_applied_) {
            sync_applied_ = reading;
            for (auto it = connections_.begin(); it != connections_.end();) {
                auto want = wanted.find(it->first);
                if (want != wanted.end() && mcp_config_fingerprint(want->second) == it->second->fingerprint) {
                    ++it;
                    continue;
                }
                retiring.push_back(std::move(it->second));
                it = connections_.erase(it);
            }
        }
    }
    for (auto& connection : retiring) co_await retire_mcp_connection(connection);

    std::vector<std::shared_ptr<McpConnection>> created;
    {
        std::lock_guard lock(mutex_);
        // Unless a sync that read the settings later has changed the connections meanwhile.
        if (reading == sync_applied_) {
            for (auto& [id, entry] : wanted) {
                if (connections_.contains(id)) continue;
                auto connection = std::make_shared<McpConnection>(id, mcp_config_fingerprint(entry), entry, executor_,
                                                                  http_, weak_from_this(), children_);
                connections_.emplace(id, connection);
                created.push_back(std::move(connection));
            }
        }
    }
    for (auto& connection : created) spawn_task("MCP handshake", mcp_connect(connection, timings_));

    status_changed();
    co_await publish_now(std::move(brain));
}

Task<void> retire_mcp_connection(std::shared_ptr<McpConnection> connection) {
    connection->closing = true;
    fail_pending_requests(*connection, "MCP connection closed");
    co_await close_mcp_connection(connection);
    set_mcp_status(*connection, "closed");
}

Json McpManager::router_tools(Brain&) { return registry_->panel_list(); }

std::shared_ptr<McpToolRoute> McpManager::tool_route(std::chrono::milliseconds call_limit) {
    return std::make_shared<ManagerRoute>(weak_from_this(), call_limit);
}

// ---- reading and publishing -------------------------------------------------------------

std::shared_ptr<McpConnection> McpManager::connection(std::string_view server_id) const {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(server_id);
    return it == connections_.end() ? nullptr : it->second;
}

McpSnapshot McpManager::snapshot_locked() const {
    McpSnapshot snapshot;
    for (const auto& [id, connection] : connections_)
        connection->state.with([&](const McpConnectionState& s) {
            snapshot.status[id] = server_status(*connection, s);
            if (s.status != "ready") return;
            for (const McpTool& tool : s.tools) snapshot.tools.push_back(tool_record(*connection, tool));
        });
    return snapshot;
}

Json McpManager::collect_mcp_tools() const {
    std::lock_guard lock(mutex_);
    return snapshot_locked().tools;
}

Json McpManager::mcp_status_list() const {
    std::lock_guard lock(mutex_);
    return snapshot_locked().status;
}

McpSnapshot McpManager::read_snapshot() {
    std::lock_guard lock(mutex_);
    McpSnapshot snapshot = snapshot_locked();
    snapshot.seq = ++snapshots_read_;
    return snapshot;
}

Task<void> McpManager::publish_now(std::shared_ptr<Brain> brain) {
    co_await register_mcp_tools(read_snapshot(), std::move(brain), registry_);
}

void McpManager::spawn_task(std::string name, Task<void> task) { tasks_.spawn(std::move(name), std::move(task)); }

void McpManager::status_changed() {
    auto brain = brain_.copy();
    if (brain.expired()) return;
    tasks_.spawn("publishing MCP status", publish_in_background(weak_from_this(), std::move(brain)));
}

// ---- exit ---------------------------------------------------------------------------------

Task<void> McpManager::retire_all() {
    stopping_.fire();
    std::map<std::string, std::shared_ptr<McpConnection>, std::less<>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(connections_);
    }
    for (auto& [id, connection] : all) co_await retire_mcp_connection(connection);
}

void McpManager::shut_down(std::chrono::milliseconds limit) {
    // Nothing is published any more: the program's last save is about to be made.
    brain_.with([](std::weak_ptr<Brain>& b) { b.reset(); });
    auto done = asio::co_spawn(asio::make_strand(executor_), retire_all(), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) log_event("mcp", "the MCP servers did not stop in time");
    tasks_.cancel_all();
    if (!tasks_.wait_all(limit)) log_event("mcp", "{} MCP tasks did not end in time", tasks_.running());
}

// ---- the executor's call --------------------------------------------------------------------

Task<std::string> call_mcp_tool(std::shared_ptr<McpManager> manager, std::string exposed_name, Json arguments,
                                std::chrono::milliseconds limit) {
    auto target = manager->registry()->target(exposed_name);
    if (!target) co_return fmt::format("Unknown MCP tool: {}", exposed_name);
    auto connection = manager->connection(target->server_id);
    if (!connection) co_return fmt::format("MCP tool error: Unknown MCP server \"{}\".", target->server_id);
    auto result = co_await call_on_connection(std::move(connection), std::move(target->tool), std::move(arguments), limit);
    if (!result) co_return "MCP tool error: " + result.error();
    co_return mcp_result_text(*result);
}

}  // namespace velmora
