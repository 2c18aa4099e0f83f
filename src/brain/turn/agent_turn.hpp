#pragma once
// The agent turn: one chat message becomes a run of model calls and tool calls, streamed to the
// side panel, stoppable at any moment, within its budget and step limit. The turn holds the
// brain's busy flag from its start to its end, and every way out (done, stopped, budget, step
// limit, a model that cannot be reached) goes through the same turn end.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "providers/reply.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;
class Store;

struct TurnOptions {
    std::optional<std::string> conversation_id;    // none or empty: the active conversation
    std::optional<std::string> extra_system_text;  // appended to the system prompt
    bool announce_history = false;                 // send the whole conversation after storing the message
};

enum class TurnStart {
    started,
    busy,             // another run holds the brain; nothing happened
    nothing_to_send,  // a blank text without a usable picture; nothing happened
};

// A picture the panel sent as {mediaType, data}: only png, jpeg and webp; a "data:…;base64,"
// prefix is taken off. None for anything else.
std::optional<Json> image_part(const Json& value);

// Takes the busy flag and starts the turn as a task of the brain; returns at once.
TurnStart start_agent_turn(const std::shared_ptr<Brain>& brain, std::string text, Json images, TurnOptions options);

// The turn body, for callers that already hold the busy flag (and tests). Every outcome is told
// by brain events; the busy flag is free again when it returns.
Task<void> run_agent_loop(std::shared_ptr<Brain> brain, std::string text, Json images, TurnOptions options);

// The reason part of the notice that a fallback model answered, from the failure that caused the
// switch: " (rate-limited)" and the like, or "".
std::string fallback_reason(std::string_view failure);
// The same with the failure's kind standing for the status its text would start with; with the
// kind `none` the same as the text-only form.
std::string fallback_reason(ProviderFailureKind kind, std::string_view failure);

}  // namespace velmora
