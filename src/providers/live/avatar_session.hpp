#pragma once
// One running live voice session: the side panel's audio, text and stop go to the service as
// realtimeInput messages; the service's errors, transcripts, audio and turn signals come back as
// "avatar-live-event" payloads, until a stop, an error from the service or the connection's end.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"
#include "platform/net/websocket_client.hpp"
#include "providers/live/avatar_live.hpp"
#include "providers/live/avatar_sessions.hpp"
#include "util/json.hpp"

namespace velmora {

// The event's own fields (anything but an object counts as {}), then sessionId, then type.
Json avatar_event(const std::string& session_id, std::string_view type, Json fields);
void emit_avatar_event(const AvatarEventSink& emit, const std::string& session_id, std::string_view type, Json fields);

// What one text message of the service comes to for the page.
struct AvatarMessageEvents {
    std::vector<Json> events;  // the payloads, in order
    bool error = false;        // it carried an error, which ends the session after them
};
AvatarMessageEvents avatar_message_events(const std::string& session_id, std::string_view text);

// Runs until the session ends: then the registry entry goes, "closed" is emitted with the
// reason ("stopped", "server_error" or "connection_lost", the last with a "message" sentence
// when the service fell silent or sent too much at once) and the connection is released. The
// connection's reader runs in `tasks`, the group the session runs in, so its owner waits for it
// too; what it has read waits for the session within `limits.service_backlog`.
Task<void> avatar_session_task(AvatarEventSink emit, std::string session_id, AvatarSessions& sessions,
                               std::shared_ptr<WebSocketConnection> connection,
                               std::shared_ptr<AvatarChannel> commands, TaskGroup& tasks, AvatarSessionLimits limits);

}  // namespace velmora
