#pragma once
// Questions to the user. Whoever must not act without the user's word (a tool call the rules ask
// about, the system-action gate, remote approvals, share consents) awaits confirm_prompt: the
// question goes to the side panel as "confirm" and the asker waits, without a time limit, until
// the user answers, a stop refuses it, or a settings change decides it. Each question has its
// own id and its own answer channel, so any number may be pending and answered in any order.
//
// The panel sees exactly one "confirm_resolved" per question, after its "confirm", carrying
// the answer the asker really receives.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brain/brain.hpp"
#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/random_id.hpp"  // new_uuid, to_hex

namespace velmora {

// Asks the user about `action` (normally {"name", "args", "label"}) on `host` (a site, "system"
// for a desktop action, or ""); a question from outside this computer carries "once": true, as
// nothing of its answer is remembered. A stop of the current run that came first refuses at once,
// without a question. An asker that stops waiting (its own deadline) withdraws the question:
// the panel is told it was refused and a later answer is ignored.
Task<ConfirmAnswer> confirm_prompt(std::shared_ptr<Brain> brain, Json action, std::string host, ConfirmOrigin origin);

// Hands one answer to a waiter; a waiter that is gone drops it.
void answer_confirmation(OneShotSender<ConfirmAnswer>& answer, bool approved, bool always);

// One step of a walk over the pending questions, for a caller that holds the map's lock for the
// whole walk; `cursor` starts at 0.
std::optional<PendingConfirmationInfo> next_pending_confirmation(const PendingConfirmations& pending, size_t& cursor);


}  // namespace velmora
