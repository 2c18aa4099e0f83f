#pragma once
// The brain's answer to store changes. Settings are read afresh on every use, but a few features
// run on their own and must be brought in line when the user changes something: the local bridge
// client, remote control, the approval scope of remote requests, confirmations waiting for the
// user, the side panel's agent picker, the workflow triggers and the MCP connections. A watcher
// starts one task per change of the "local" area; a timer re-applies the bridge and remote
// control every 30 seconds in case a change was missed.
#include <chrono>
#include <cstdint>
#include <memory>

#include "brain/rules/agents.hpp"
#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "shell/store/store.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

// Runs until the change channel closes. A change the receiver fell too far behind to see is
// not re-applied.
Task<void> watch_store_changes(std::shared_ptr<Brain> brain, Broadcast<StoreChange>::Receiver changes);

// Re-applies what one change touches, in this order, each only for the keys named:
//   "settings"                         the bridge
//   "settings", "cloudSession"         the approval scope, then remote control
//   "settings" with a new "osAutomation"
//   or "permissionMode",
//   "sitePermissions", "config"        the pending confirmations those values govern
//   "config", "agents", "activeAgent"  the agent list
//   "workflowGraphs"                   schedule and webhook triggers; webhooks also for "settings"
//   "mcpServers", "mcpAuth:<id>"       the MCP connections
// Changes of any other area are ignored.
Task<void> on_settings_changed(std::shared_ptr<Brain> brain, StoreChange change);

// Starts, restarts or stops the local bridge client to match "bridgeEnabled" and "bridgePort".
// A running client on the wanted port is kept. Waits on nothing but the bridge slot's lock.
void apply_bridge_setting(Brain& brain);
// The current generation of the bridge client; a client whose own generation differs must stop.
uint64_t bridge_generation(const Brain& brain);
// "bridgePort" as a JavaScript number: an integer 1..65535 (a fraction truncated), else 9234.
uint16_t bridge_port(const Json& settings);

// "remoteApprovalScope" when it is a text (the empty one included), else "all".
void apply_remote_approval_scope(Brain& brain);

// Emits the agent list event {"type": "agents", "list": [...], "active"}.
void refresh_agents(Brain& brain);
// The agent list event for a configuration and the stored "activeAgent" value: the agents the
// user can pick, the default one first, then by lower-cased label.
Json agent_list_event(const AgentsConfig& config, const Json& active_agent);

// The bridge, then remote control, every `period`; the first time one period after the start.
// Never ends by itself.
Task<void> reapply_link_settings_loop(std::shared_ptr<Brain> brain,
                                      std::chrono::steady_clock::duration period = std::chrono::seconds(30));

}  // namespace velmora
