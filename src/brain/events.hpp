#pragma once
// Brain events: everything the brain tells the side panel, one JSON object whose "type" says what
// it is. All of them leave through emit_brain_event, which tags the ones that belong to the
// running conversation, hands them to the side panel's current port as the page event
// "port-incoming" {portId, message}, and then to the cloud mirror when one is attached.
//
// Nothing is buffered here: while no side panel is attached an event reaches no page (the panel
// asks for the current state again when it connects).
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velmora {

class Brain;

// The event types that carry the conversation of the run they belong to as "conv" (exact text).
bool is_conversation_tagged(std::string_view type);

// The event with "conv" set to the run's conversation when it is an object of a tagged type whose
// "conv" is missing or null; anything else comes back unchanged.
Json tag_conversation(Json event, const std::optional<std::string>& conversation);

// Callable from any thread; never waits and never fails. Events one thread emits reach the page
// and the mirror in emit order.
void emit_brain_event(Brain& brain, Json event);

// {"type": "info", "text"} followed by "level" and "action" only when given.
void emit_activity(Brain& brain, std::string text, std::optional<std::string> level = std::nullopt,
                   std::optional<std::string> action = std::nullopt);

}  // namespace velmora
