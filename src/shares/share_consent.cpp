#include "shares/share_consent.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "shares/share_frames.hpp"
#include "shares/share_sessions.hpp"
#include "shares/shares.hpp"

namespace velmora {

using namespace asio::experimental::awaitable_operators;

namespace {

Task<void> refuse_close_task(Shares& shares, std::string session_id) {
    co_await sleep_for(shares.timings.refuse_close);
    share_session_end(shares, session_id, "refused on the computer");
}

void refuse(Shares& shares, const std::shared_ptr<ShareSession>& session) {
    session->refused.store(true);
    share_session_send(shares, *session, fsrpc_error(0, fsrpc_failures::kNotApproved));
    shares.tasks.spawn("refusing session " + session->id, refuse_close_task(shares, session->id));
}

// An answer counts only for a session still listed: one revoked or replaced while the question
// was open is on its way out, and a grant recorded for it would outlive the revoke.
bool still_listed(Shares& shares, const std::shared_ptr<ShareSession>& session) {
    return !session->ended.fired() && find_share_session(shares, session->id) == session;
}

// Clears the session's pending re-consent however the task ends.
struct ReconsentDone {
    ShareSession& session;
    ~ReconsentDone() { session.reconsent_pending.store(false); }
};

}  // namespace

ApprovalPrompt share_folder_prompt(const std::string& consumer, const std::string& label, ShareKind kind, bool writable) {
    const std::string word(share_kind_word(kind));
    const std::string question = writable ? fmt::format("Let {} open and change “{}”?", consumer, label)
                                          : fmt::format("Let {} open “{}”?", consumer, label);
    const std::string detail =
        writable ? fmt::format("{} is asking to open the {} “{}” from your AI Velmora account. It will appear there as a "
                               "drive they can browse, copy from, and **change** — they will be able to edit, rename "
                               "and delete anything inside it, and those changes happen on this computer. You can stop "
                               "this at any time from the panel.",
                               consumer, word, label)
                 : fmt::format("{} is asking to open the {} “{}” from your AI Velmora account. It will appear there as a "
                               "drive they can browse and copy from, and they will be able to read everything inside "
                               "it. They cannot change or delete anything. You can stop this at any time from the panel.",
                               consumer, word, label);
    Json args = Json::object();
    args["consumer"] = consumer;
    args["label"] = label;
    args["kind"] = word;
    args["writable"] = writable;
    return share_question_prompt(ShareQuestion{"AI Velmora — sharing a folder", "share_folder", std::move(args), question,
                                               detail, "Share with another computer?", question + "\n\n" + detail});
}

Task<bool> ask_share_folder(Shares& shares, std::shared_ptr<ShareSession> session, ShareKind kind) {
    const bool writable = share_is_writable(shares.store, session->share);
    if (!shares.ask) co_return false;
    ApprovalPrompt prompt = share_folder_prompt(session->consumer, session->label, kind, writable);
    // A session that ends while its question is open takes the question back (the card goes).
    auto asked = shares.ask(std::move(prompt));
    auto ended = session->ended.wait();
    auto outcome = co_await (std::move(asked) || std::move(ended));
    co_return outcome.index() == 0 && std::get<0>(outcome);
}

Task<void> fs_offer_consent_task(Shares& shares, std::shared_ptr<ShareSession> session, ShareKind kind) {
    const bool approved = co_await ask_share_folder(shares, session, kind);
    if (!still_listed(shares, session)) co_return;
    if (approved) {
        session->granted.store(true);
        grant_record(shares.grants, *session, shares.clock());
        share_session_send(shares, *session, grant_state_frame(shares, *session));
        emit_fs_share_state(shares);
    } else {
        refuse(shares, session);
    }
}

void spawn_fs_offer_consent(Shares& shares, std::shared_ptr<ShareSession> session, ShareKind kind) {
    const std::string name = "consent for session " + session->id;
    shares.tasks.spawn(name, fs_offer_consent_task(shares, std::move(session), kind));
}

Task<void> share_reconsent_task(Shares& shares, std::shared_ptr<ShareSession> session) {
    ReconsentDone done{*session};
    auto held = co_await session->consent_lock.lock();
    const GrantState state = grant_check(shares, *session);
    if (state == GrantState::granted) {
        share_session_send(shares, *session, grant_state_frame(shares, *session));
        co_return;
    }
    // Only a lapsed consent is asked about again; a withdrawn or refused one is not.
    if (state != GrantState::asking || session->ended.fired()) co_return;
    const auto list = shares_load(shares.store);
    auto share = std::find_if(list.begin(), list.end(), [&](const ShareDescriptor& d) { return d.id == session->share; });
    if (share == list.end()) co_return;
    const bool approved = co_await ask_share_folder(shares, session, share->kind);
    if (!still_listed(shares, session)) co_return;
    if (approved) {
        grant_record(shares.grants, *session, shares.clock());
        share_session_send(shares, *session, grant_state_frame(shares, *session));
    } else {
        session->granted.store(false);
        shares.grants.with([&](ShareGrantList& g) {
            std::erase_if(g, [&](const ShareGrant& x) { return x.consumer == session->consumer && x.share == session->share; });
        });
        refuse(shares, session);
    }
    emit_fs_share_state(shares);
}

void spawn_share_reconsent(Shares& shares, std::shared_ptr<ShareSession> session) {
    const std::string name = "re-consent for session " + session->id;
    shares.tasks.spawn(name, share_reconsent_task(shares, std::move(session)));
}

}  // namespace velmora
