#pragma once
// How a request from outside this computer (the account cloud's commands and files, the local
// bridge's tool calls, folder and screen shares) gets the consent of the person sitting here: a
// desktop notification draws attention, then the question is a card in the side panel when a
// panel is attached, else a message dialog; no answer within the deadline is a refusal. An
// approval holds for its one request: nothing is remembered.
//
// A flood stays a handful: only so many questions are on screen at once (`ApprovalLimits`), the
// others wait in order of arrival with one line in the side panel saying how many, and the
// notifications come at most once a gap. A card whose panel goes away (another page, a crash)
// becomes a dialog.
#include <chrono>
#include <memory>
#include <string>

#include "cloud/cloud_state.hpp"
#include "platform/async/runtime.hpp"
#include "platform/desktop/dialogs.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;
struct ConfirmAnswer;

// What one question says. The card shows the action {name, args, label[, detail]} on the host;
// the dialog shows its title, text and buttons.
struct ApprovalPrompt {
    std::string notification_title, notification_body;
    Json action;
    std::string host = "system";
    std::string dialog_text;
    std::string dialog_title = "Run this on your computer?", confirm_button = "Run it", refuse_button = "Don't run it";
};

// A question about sharing something of this computer with another one (a folder, the screen):
// the card shows the label over the detail, the notification the detail, the dialog its own text
// under its own title, with "Share" and "Don't share".
struct ShareQuestion {
    std::string notification_title;
    std::string name;  // the card's action name
    Json args;
    std::string label, detail;
    std::string dialog_title, dialog_text;
};
ApprovalPrompt share_question_prompt(ShareQuestion question);

// The whole sequence; true only when the person approved. The deadline counts from the call, the
// wait for a place on screen included. An asker that stops waiting (its own request cancelled)
// takes the question back: the card is withdrawn as refused, the dialog closed, its place in the
// line given up.
Task<bool> run_approval_sequence(std::shared_ptr<Brain> brain, ApprovalPrompt prompt);

// The card's answer, or a refusal once `deadline` has passed on the monotonic clock, when the
// card is withdrawn as refused.
Task<bool> approval_with_deadline(Task<ConfirmAnswer> confirmation, std::chrono::milliseconds deadline = kApprovalDeadline);

// The dialog, waited for at most the brain's approval deadline; refused when no dialogs can be
// shown, when it is closed without the confirming button, and when the deadline passes (the
// dialog is then taken down).
Task<bool> ask_approval(std::shared_ptr<Brain> brain, DialogRequest request);

}  // namespace velmora
