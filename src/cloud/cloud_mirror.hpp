#pragma once
// The cloud mirror: while a mirror is attached to the link state, the brain events of one
// conversation (and every answered question) go to the account cloud as well, translated into the
// cloud's own vocabulary, their texts cut to fixed lengths, numbered without gaps and queued on
// the open device connection beside its other messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/services.hpp"
#include "cloud/link_state.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"

namespace velmora {

// One message of the mirror: {type "event", session, seq, kind, data}.
struct MirrorEvent {
    std::string session;
    uint64_t seq = 0;
    std::string kind;
    Json data;
};

// Its members in their order; written as compact JSON text it is one frame of the connection.
Json mirror_event_json(const MirrorEvent& event);

// The next message of an attached mirror (seq raised by one), none for a detached one.
std::optional<MirrorEvent> build_mirror_event(std::optional<MirrorState>& mirror, std::string kind, Json data);

// One brain event translated: zero or one message, seq advanced for each. An "error" marks the
// mirror errored whatever its conversation; the "turn_done" of the mirrored conversation closes
// it and detaches it. Touches nothing but `mirror`.
std::vector<MirrorEvent> cloud_mirror_events(std::optional<MirrorState>& mirror, const Json& event);

// The mirror has a conversation and the event's "conv" is that text.
bool mirror_conv_matches(const std::optional<MirrorState>& mirror, const Json& event);
// The longest beginning of `text` of at most `n` UTF-16 code units; no character is split.
std::string mirror_cut_utf16(std::string_view text, size_t n);
// A value's text as String() gives it, cut to `n` UTF-16 code units.
std::string mirror_text_cut(const Json& value, size_t n);
// The event's "step" when truthy, else 0.
Json mirror_step_value(const Json& event);
// Euros as whole millionths, rounded half up: NaN 0, an infinity null, saturated to 64 bits.
Json mirror_micro_eur(const Json& value);
// A plan's steps as {index, title, tool, status} objects.
Json mirror_steps_list(const Json& steps);

// The brain's mirror: translates and queues under the link state's lock, so events from any
// number of tasks reach the connection one at a time and in seq order.
class CloudLinkMirror final : public CloudMirror {
public:
    explicit CloudLinkMirror(Locked<CloudLinkState>& link) : link_(link) {}
    void mirror_brain_event(Json event) override;

private:
    Locked<CloudLinkState>& link_;
};

}  // namespace velmora
