#pragma once
// The device connection: while remote control is on and this computer is linked, one WebSocket
// to the account cloud. This computer greets, beats every 20 seconds and answers the cloud's
// messages through one outgoing queue a connection; the state is published in the store key
// "cloudLinkStatus", and a connection that fails or ends is made again after a doubling wait.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

struct AppState;
class Brain;
class CloudAccount;
class Store;

// Remote control is on exactly when the resolved settings hold remoteControl "on".
bool remote_control_on(const Store& store);

// The socket's address for a cloud base: an "http" scheme in any letter case becomes "ws"
// ("https" → "wss", "HTTPS" too), trailing "/" go, then "/api/agent".
std::string device_socket_url(std::string_view base);

// One step of the back-off: the wait before the next attempt (before the jitter) from the
// current base, which is doubled up to a minute for the attempt after it.
uint64_t next_reconnect_wait(uint64_t& backoff_ms);

// Writes "cloudLinkStatus" {state, at, further members}, unless the state and the further
// members are the ones stored already.
void set_cloud_link_status(AppState& app, std::string_view state, Json further = Json::object());

// The switch: starts the connection when remote control is on and a session is stored, else
// stops whatever runs and publishes "off".
Task<void> sync_device_connection(CloudAccount& account, std::shared_ptr<Brain> brain);
// Starts the connection task unless one runs or a connection is open.
void start_device_connection(CloudAccount& account, std::shared_ptr<Brain> brain);

}  // namespace velmora
