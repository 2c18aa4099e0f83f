#pragma once
// The brain's end of the side panel's port: one task per connected panel takes the panel's
// messages one at a time, in arrival order, and answers each with brain events. Nothing a
// panel sends fails halfway: an unknown or malformed message is ignored, a missing field reads
// as empty, and a message a busy brain cannot take is answered with the busy notice (a chat is
// dropped without one: the panel shows the running turn instead).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "shell/events/ports.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

// Waits for the brain's start-up, then handles the queue's messages until it is closed and empty.
Task<void> run_port_router(std::shared_ptr<Brain> brain, std::shared_ptr<PortQueue> queue);

// One panel message. Work that outlives the message (turns, long tasks, saving a page) runs as
// tasks of the brain; this returns without waiting for them.
Task<void> handle_port_message(std::shared_ptr<Brain> brain, Json message);

// Whether the text asks for long-running work in so many words ("keep going until", ...).
bool mentions_long_task(std::string_view text);

// The "longtask" state event of the conversation's long task; none when it has none.
std::optional<Json> long_task_state_event(Brain& brain, const std::string& conversation);

// {"type": "mcp_tools", "list"}: the MCP servers' tools as the panel lists them.
void refresh_router_mcp_tools(Brain& brain);

// {"type": "screen_share", "session"}: the current screen share, null when there is none.
void screen_share_status(Brain& brain);

}  // namespace velmora
