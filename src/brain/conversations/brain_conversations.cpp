#include "brain/conversations/brain_conversations.hpp"

#include "brain/brain.hpp"
#include "brain/events.hpp"
#include "shell/app_state.hpp"
#include "shell/events/storage_events.hpp"

namespace velmora {

ConversationContext conversation_context(Brain& brain) {
    return ConversationContext{
        *brain.app.store,
        [&brain](Json event) { emit_brain_event(brain, std::move(event)); },
        [&brain]() -> std::optional<std::string> {
            if (!agent_is_busy(brain)) return std::nullopt;
            return run_conversation(brain);
        },
        [&brain] { request_stop(brain); },
        [&brain](const std::string& area, const Json& changes) { notify_storage_changed(brain.app, area, changes); },
    };
}

}  // namespace velmora
