#pragma once
// Who is asked when a tool call needs the person's word: the permission rules of the tool call
// runner and the system-action gate put their question through a ToolAsker. None given means
// the side panel's card (confirm_prompt), as for the agent's and the workflows' own calls; a call
// from outside this computer brings the asker of its own road (the approval sequence), whose
// approvals hold for that one call.
#include <functional>
#include <memory>
#include <string>

#include "brain/brain.hpp"  // ConfirmAnswer, ConfirmOrigin
#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

// The action {"name", "args", "label"}, the host it acts on ("system" for the computer itself, a
// site, or ""), and who asks (the rules or the gate) → the answer.
using ToolAsker = std::function<Task<ConfirmAnswer>(Json action, std::string host, ConfirmOrigin origin)>;

// The asker's answer, or the card's when there is no asker.
Task<ConfirmAnswer> ask_about_tool(std::shared_ptr<Brain> brain, ToolAsker asker, Json action, std::string host,
                                   ConfirmOrigin origin);

}  // namespace velmora
