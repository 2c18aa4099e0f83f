#pragma once
// The brain's answer to store changes. Settings are read afresh on every use, but a few features
// run on their own and must be brought in line when the user changes something: the cloud's
// switches (the local bridge client, the approval scope of remote requests and remote control,
// through the `RemoteControl` service), confirmations waiting for the user, the side panel's
// agent picker, the workflow triggers and the MCP connections. A watcher starts one task per
// change of the "local" area.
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
//                                      (these three through the RemoteControl service)
//   "settings" with a new "osAutomation"
//   or "permissionMode",
//   "sitePermissions", "config"        the pending confirmations those values govern
//   "config", "agents", "activeAgent"  the agent list
//   "workflowGraphs"                   schedule and webhook triggers; webhooks also for "settings"
//   "mcpServers", "mcpAuth:<id>"       the MCP connections
// Changes of any other area are ignored.
Task<void> on_settings_changed(std::shared_ptr<Brain> brain, StoreChange change);

// Emits the agent list event {"type": "agents", "list": [...], "active"}.
void refresh_agents(Brain& brain);
// The agent list event for a configuration and the stored "activeAgent" value: the agents the
// user can pick, the default one first, then by lower-cased label.
Json agent_list_event(const AgentsConfig& config, const Json& active_agent);

}  // namespace velmora
