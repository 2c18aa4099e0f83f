#include "cloud/bridge_client.hpp"

#include <unistd.h>

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brain/brain.hpp"
#include "brain/brain_store.hpp"
#include "cloud/cloud_switches.hpp"
#include "cloud/outside_tools.hpp"
#include "platform/async/channels.hpp"
#include "platform/async/task_group.hpp"
#include "platform/log.hpp"
#include "platform/net/socket_owner.hpp"
#include "platform/net/websocket_client.hpp"

namespace velmora {

namespace {

constexpr std::string_view kHello = R"({"type":"hello","client":"brellix","version":"0.1.0"})";
constexpr std::string_view kHeartbeat = R"({"type":"heartbeat"})";

// What one connection has to send, in the order queued: the heartbeats and the answers of the
// requests, each finished request on its own strand. One writer takes them off.
using Outgoing = AsyncQueue<std::string>;

WebSocketAddress bridge_address(uint16_t port) {
    WebSocketAddress address;
    address.tls = false;
    address.host = "127.0.0.1";
    address.port = std::to_string(port);
    address.target = "/";
    return address;
}

// Another user's program may listen on the loopback port first; it must never get to run this
// user's tools. The socket the connection reached is looked up in the kernel's table.
bool served_by_this_user(int socket) {
    const auto owner = peer_socket_uid(socket);
    return owner && *owner == static_cast<uint32_t>(getuid());
}

WebSocketOptions bridge_socket_options(const BridgeTimings& timings) {
    WebSocketOptions options;
    options.connect_limit = timings.connect_limit;
    options.peer_check = served_by_this_user;
    options.host_names_port = true;
    return options;
}

// Ends the connection however its serving ends: by the server, a failed send, or the switch
// aborting the client (the frames are then destroyed, never resumed).
struct DropOnExit {
    std::shared_ptr<WebSocketConnection> socket;
    ~DropOnExit() { socket->drop(); }
};

// The connection's requests in progress go with it; what they would still answer goes nowhere.
struct RequestsOnExit {
    TaskGroup& requests;
    std::shared_ptr<Outgoing> outgoing;
    ~RequestsOnExit() {
        requests.cancel_all();
        outgoing->close();
    }
};

Task<void> answer_request(std::shared_ptr<Brain> brain, Json message, std::shared_ptr<Outgoing> outgoing) {
    auto reply = co_await handle_bridge_request(std::move(message), std::move(brain));
    if (reply) outgoing->push(std::move(*reply));
}

Task<void> read_requests(std::shared_ptr<Brain> brain, std::shared_ptr<WebSocketConnection> socket,
                         std::shared_ptr<Outgoing> outgoing, TaskGroup& requests) {
    for (;;) {
        WebSocketMessage frame = co_await socket->read();
        if (frame.kind == WebSocketMessage::Kind::binary) continue;
        if (frame.kind != WebSocketMessage::Kind::text) co_return;  // closed, broken or too large
        auto message = parse_json(frame.data);
        if (!message) continue;  // not JSON: ignored, the connection stays
        // Each on a strand of its own: a slow tool holds up neither the others nor the heartbeat.
        requests.spawn("a bridge request", answer_request(brain, std::move(*message), outgoing));
    }
}

Task<void> send_queued(std::shared_ptr<WebSocketConnection> socket, std::shared_ptr<Outgoing> outgoing) {
    while (auto text = co_await outgoing->pop())
        if (!co_await socket->send_text(std::move(*text))) co_return;
}

Task<void> beat(std::shared_ptr<Outgoing> outgoing, std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // The tick at the start is passed over: the greeting has just gone.
        next += period;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        outgoing->push(std::string(kHeartbeat));
    }
}

// One open connection, from the greeting until the server ends it or a send fails.
Task<void> serve_connection(std::shared_ptr<Brain> brain, std::shared_ptr<WebSocketConnection> socket,
                            BridgeTimings timings) {
    using namespace asio::experimental::awaitable_operators;
    if (!co_await socket->send_text(std::string(kHello))) co_return;
    auto outgoing = std::make_shared<Outgoing>(brain->runtime.executor());
    TaskGroup requests(brain->runtime.executor(), "bridge");
    RequestsOnExit on_exit{requests, outgoing};
    co_await (read_requests(brain, socket, outgoing, requests) || send_queued(socket, outgoing) ||
              beat(outgoing, timings.heartbeat_period));
}

}  // namespace

BridgeClient::BridgeClient(BridgeTimings timings) : timings_(timings) {}

Task<void> BridgeClient::run_bridge(std::shared_ptr<Brain> brain, uint64_t generation, uint16_t port) {
    // A client the switch has replaced must not write the state its successor owns.
    auto current = [&] { return bridge_generation(*brain) == generation; };
    bool refused_last_time = false;
    for (;;) {
        if (!current()) co_return;
        WebSocketAddress address = bridge_address(port);
        WebSocketOptions options = bridge_socket_options(timings_);
        auto connected = co_await connect_websocket(brain->runtime.executor(), std::move(address), std::move(options));
        if (connected) {
            refused_last_time = false;
            DropOnExit drop{std::move(*connected)};
            if (!current()) co_return;
            set_bridge_status(*brain, "connected");
            co_await serve_connection(brain, drop.socket, timings_);
        } else if (connected.error() == WebSocketConnectError::refused) {
            // Once for a run of refusals: the attempt every few seconds would fill the log.
            if (!refused_last_time)
                log_event("bridge", "the program listening on port {} belongs to another user; not connecting to it",
                          port);
            refused_last_time = true;
        } else {
            refused_last_time = false;
        }
        if (!current()) co_return;
        set_bridge_status(*brain, "disconnected");
        co_await sleep_for(timings_.retry_wait);
    }
}

void BridgeClient::set_bridge_status(Brain& brain, std::string_view status) {
    store_set(brain, "bridgeStatus", Json(std::string(status)));
}

Task<std::optional<std::string>> handle_bridge_request(Json message, std::shared_ptr<Brain> brain) {
    if (!message.is_object()) co_return std::nullopt;
    const Json* type = json_member(message, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "tool") co_return std::nullopt;
    const Json* name = json_member(message, "name");
    std::string tool = name && name->is_string() ? name->get<std::string>() : std::string();
    const Json* given = json_member(message, "args");
    Json args = given && is_truthy(*given) ? *given : Json::object();

    ToolOutput output = co_await bridge_tool_call(std::move(brain), std::move(tool), std::move(args));

    Json reply = Json::object();
    reply["type"] = "result";
    if (const Json* id = json_member(message, "id")) reply["id"] = *id;
    reply["ok"] = true;
    if (output.image) {
        Json result = Json::object();
        result["content"] = std::move(output.text);
        result["image"] = std::move(*output.image);
        reply["result"] = std::move(result);
    } else {
        reply["result"] = std::move(output.text);
    }
    reply["error"] = "";
    co_return dump_json(reply);
}

Task<ToolOutput> bridge_tool_call(std::shared_ptr<Brain> brain, std::string name, Json args) {
    // A bridge program is none of the agent's: its call takes the road of every call from outside
    // this computer, the person here asked where System control or the rules say so, once.
    auto call = run_outside_tool_call(std::move(brain), OutsideCaller::bridge, std::move(name), std::move(args));
    ToolResult result = co_await std::move(call);
    co_return ToolOutput{std::move(result.text), std::move(result.image)};
}

}  // namespace velmora
