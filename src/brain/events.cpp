#include "brain/events.hpp"

#include <memory>
#include <utility>

#include "brain/brain.hpp"
#include "cloud/cloud_state.hpp"
#include "shell/app_state.hpp"
#include "shell/events/ports.hpp"

namespace velmora {

namespace {

constexpr std::string_view kTaggedTypes[] = {
    "running",  "assistant", "assistant_delta", "assistant_done", "thinking_delta", "thinking_done",
    "plan",     "tool",      "tool_result",     "confirm",        "done",           "assistant_delta_cancel",
};

}  // namespace

bool is_conversation_tagged(std::string_view type) {
    for (auto t : kTaggedTypes)
        if (t == type) return true;
    return false;
}

Json tag_conversation(Json event, const std::optional<std::string>& conversation) {
    if (!conversation || !event.is_object()) return event;
    const auto type = json_string_member(event, "type");
    if (!type || !is_conversation_tagged(*type)) return event;
    const Json* conv = json_member(event, "conv");
    if (conv && !conv->is_null()) return event;
    event["conv"] = *conversation;
    return event;
}

void emit_brain_event(Brain& brain, Json event) {
    event = tag_conversation(std::move(event), run_conversation(brain));

    // Each lock is taken and released on its own: the port id is copied out before delivery.
    if (const auto port_id = brain.port.attached())
        deliver_port_message(brain.app.ports, brain.app.bus, &brain, kBrainSender, *port_id, event);

    const auto mirror = brain.cloud->cloud_mirror.copy();
    if (mirror) mirror->mirror_brain_event(std::move(event));
}

void emit_activity(Brain& brain, std::string text, std::optional<std::string> level,
                   std::optional<std::string> action) {
    Json event = Json::object();
    event["type"] = "info";
    event["text"] = std::move(text);
    if (level) event["level"] = std::move(*level);
    if (action) event["action"] = std::move(*action);
    emit_brain_event(brain, std::move(event));
}

}  // namespace velmora
