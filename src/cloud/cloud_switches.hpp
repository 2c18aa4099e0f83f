#pragma once
// The cloud's switches, brought in line with the settings: the local bridge client, the approval
// scope of remote requests and remote control. The brain's watcher and start-up reach them
// through the `RemoteControl` service; a timer re-applies the bridge and remote control every
// 30 seconds in case a change was missed.
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

// Starts, restarts or stops the local bridge client to match "bridgeEnabled" and "bridgePort".
// A running client on the wanted port is kept. Waits on nothing but the bridge slot's lock.
void apply_bridge_setting(Brain& brain);
// The current generation of the bridge client; a client whose own generation differs must stop.
uint64_t bridge_generation(const Brain& brain);
// "bridgePort" as a JavaScript number: an integer 1..65535 (a fraction truncated), else 9234.
uint16_t bridge_port(const Json& settings);

// "remoteApprovalScope" when it is a text (the empty one included), else "all".
void apply_remote_approval_scope(Brain& brain);

// The bridge, then remote control, every `period`; the first time one period after the start.
// Never ends by itself.
Task<void> reapply_link_settings_loop(std::shared_ptr<Brain> brain,
                                      std::chrono::steady_clock::duration period = std::chrono::seconds(30));

}  // namespace velmora
