#pragma once
// The local agent bridge: another program of this user listens on a WebSocket at
// ws://127.0.0.1:{bridgePort} and this computer connects to it as the client, greets it, beats
// every 20 seconds and runs the tools it asks for, answering each on the same connection. A lost
// or refused connection is tried again every 3 seconds while the bridge is on; the state is kept
// in the store key "bridgeStatus" for the pages.
//
// Only a server of this very user is served: before the upgrade the listening socket's owner is
// looked up in the kernel's socket table, and a connection to another user's program ends there.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brain/services.hpp"
#include "platform/async/runtime.hpp"
#include "tools/tool_registry.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

// The bridge client's waits; tests shorten them.
struct BridgeTimings {
    std::chrono::milliseconds heartbeat_period{20000};
    std::chrono::milliseconds retry_wait{3000};  // after a failed or ended connection
    // Over the TCP connect and the upgrade: a program that takes the connection and never
    // answers does not hold the client.
    std::chrono::milliseconds connect_limit{15000};
};

class BridgeClient final : public BridgeService {
public:
    explicit BridgeClient(BridgeTimings timings = {});

    // Connects, serves and reconnects until its generation is no longer the current one (or the
    // switch aborts it).
    Task<void> run_bridge(std::shared_ptr<Brain> brain, uint64_t generation, uint16_t port) override;
    // "bridgeStatus": "connected", "disconnected" or "off", announced to the pages.
    void set_bridge_status(Brain& brain, std::string_view status) override;

private:
    BridgeTimings timings_;
};

// The answer to one message from the bridge: the text of its "result" message for a tool
// request ({type, id when the request had one, ok true, result, error ""}), none for anything
// else. A tool's failure is its result text.
Task<std::optional<std::string>> handle_bridge_request(Json message, std::shared_ptr<Brain> brain);

// The one road of a tool the bridge asks for: `args` is an object or what the server sent.
Task<ToolOutput> bridge_tool_call(std::shared_ptr<Brain> brain, std::string name, Json args);

}  // namespace velmora
