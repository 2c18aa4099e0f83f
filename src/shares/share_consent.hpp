#pragma once
// Asking the person at this computer whether a consumer may open a share: once when the session
// is offered, and again when a session's consent lapsed after ten idle minutes.
#include <memory>
#include <string>

#include "cloud/approvals.hpp"
#include "platform/async/runtime.hpp"
#include "shares/share_descriptors.hpp"
#include "shares/share_records.hpp"

namespace velmora {

class Shares;

// The question: the card's action {name "share_folder", args {consumer, label, kind, writable},
// label, detail}, the notification and the dialog.
ApprovalPrompt share_folder_prompt(const std::string& consumer, const std::string& label, ShareKind kind, bool writable);

// Asks about the session's share as it is offered now; true when agreed to.
Task<bool> ask_share_folder(Shares& shares, std::shared_ptr<ShareSession> session, ShareKind kind);

// The consent of a new session that holds none: agreed, it is granted and the consumer hears so;
// refused (or unanswered), the consumer hears not_approved and the session ends shortly after.
void spawn_fs_offer_consent(Shares& shares, std::shared_ptr<ShareSession> session, ShareKind kind);
Task<void> fs_offer_consent_task(Shares& shares, std::shared_ptr<ShareSession> session, ShareKind kind);

// Asks again for a session whose consent lapsed, under its consent lock; the caller has set the
// session's reconsent_pending, which this clears when it ends.
void spawn_share_reconsent(Shares& shares, std::shared_ptr<ShareSession> session);
Task<void> share_reconsent_task(Shares& shares, std::shared_ptr<ShareSession> session);

}  // namespace velmora
