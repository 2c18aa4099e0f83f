#include "shares/share_offer.hpp"

#include <algorithm>

#include "brain/brain.hpp"
#include "brain/events.hpp"
#include "cloud/approvals.hpp"
#include "shares/share_consent.hpp"
#include "shares/share_descriptors.hpp"
#include "shares/share_mounts.hpp"
#include "shares/share_list.hpp"
#include "shares/share_peer.hpp"
#include "shares/share_sessions.hpp"
#include "shell/app_state.hpp"
#include "shell/events/storage_events.hpp"
#include "shell/store/store.hpp"

namespace velmora {

namespace {

constexpr std::string_view kShareNotOffered = "that folder is not being shared from this computer any more.";

DeviceToServer offer_error(const Uuid& id, std::string code, std::string message) {
    ErrorReply reply;
    reply.id = id;
    reply.code = std::move(code);
    reply.message = std::move(message);
    return reply;
}

Task<DeviceToServer> fs_offer_hook(std::weak_ptr<Shares> weak, FsOffer offer) {
    auto shares = weak.lock();
    if (!shares) co_return offer_error(offer.id, "no_such_share", std::string(kShareNotOffered));
    ShareOfferOptions options;
    DeviceToServer reply = co_await share_fs_offer(std::move(shares), std::move(offer), options);
    co_return reply;
}

Task<void> fs_revoke_hook(std::weak_ptr<Shares> weak, std::string share_id, std::string reason) {
    if (auto shares = weak.lock()) share_revoke(*shares, share_id, reason);
    co_return;
}

Task<void> disconnect_hook(std::weak_ptr<Shares> weak) {
    if (auto shares = weak.lock()) share_sessions_disconnect(*shares);
    co_return;
}

Task<void> mounts_disconnect_hook(std::weak_ptr<Shares> weak) {
    if (auto shares = weak.lock()) mounts_disconnect(*shares);
    co_return;
}

Task<Result<void>> list_sync_hook(std::shared_ptr<Brain> brain) {
    const ShareCloud cloud = share_cloud_of(*brain);
    co_return co_await share_list_sync(*brain->app.store, cloud);
}

Task<bool> ask_at_brain(std::weak_ptr<Brain> weak, ApprovalPrompt prompt) {
    auto brain = weak.lock();
    if (!brain) co_return false;
    const bool approved = co_await run_approval_sequence(std::move(brain), std::move(prompt));
    co_return approved;
}

}  // namespace

Task<DeviceToServer> share_fs_offer(std::shared_ptr<Shares> shares, FsOffer offer, ShareOfferOptions options) {
    const std::string id = uuid_text(offer.id);
    const std::string share_id = uuid_text(offer.share);
    const auto offered = shares_load_descriptors(shares->store);
    const auto descriptor = std::find_if(offered.begin(), offered.end(), [&](const ShareDescriptor& d) { return d.id == share_id; });
    if (descriptor == offered.end()) co_return offer_error(offer.id, "no_such_share", std::string(kShareNotOffered));

    auto gathering = std::make_shared<StopSignal>(shares->runtime.executor());
    auto handler = std::make_shared<ShareServerPeerHandler>(shares, id, gathering);
    std::weak_ptr<PeerEventHandler> weak_handler = handler;
    auto answered = co_await rtc_offer_answer(shares->runtime, std::move(offer.sdp), options.use_default_stun,
                                              std::move(weak_handler), gathering, options.rtc);
    if (!answered) co_return offer_error(offer.id, answered.error().code, answered.error().message);

    const auto now = shares->clock();
    const bool granted = shares->grants.with([&](const ShareGrantList& grants) {
        return std::any_of(grants.begin(), grants.end(),
                           [&](const ShareGrant& g) { return grant_matches(g, offer.consumer, share_id, now); });
    });
    auto connection = std::make_shared<PeerShareConnection>(shares->runtime.executor(), answered->link, handler);
    auto session = std::make_shared<ShareSession>(shares->runtime.executor(), id, share_id, offer.consumer,
                                                  descriptor->label, descriptor->path, std::move(connection), granted);
    // One session per consumer and share: a new offer replaces the one before.
    ShareSessionList replaced = shares->sessions.with([&](ShareSessionList& list) {
        ShareSessionList out;
        std::erase_if(list, [&](const std::shared_ptr<ShareSession>& s) {
            if (s->share != share_id || s->consumer != offer.consumer) return false;
            out.push_back(s);
            return true;
        });
        list.push_back(session);
        return out;
    });
    for (auto& old : replaced) {
        old->ended.fire();
        share_session_close(*shares, old);
    }
    if (granted) {
        grant_record(shares->grants, *session, shares->clock());
        emit_fs_share_state(*shares);
    } else {
        emit_fs_share_state(*shares);
        spawn_fs_offer_consent(*shares, session, descriptor->kind);
    }
    share_session_watch_channel(*shares, session);
    FsAnswer reply;
    reply.id = offer.id;
    reply.sdp = std::move(answered->sdp);
    co_return reply;
}

void fill_share_hooks(CloudShareHooks& hooks, std::weak_ptr<Shares> shares) {
    hooks.fs_offer = [shares](std::shared_ptr<Brain>, FsOffer offer) { return fs_offer_hook(shares, std::move(offer)); };
    hooks.fs_revoke = [shares](std::shared_ptr<Brain>, std::string share_id, std::string reason) {
        return fs_revoke_hook(shares, std::move(share_id), std::move(reason));
    };
    hooks.share_sessions_disconnect = [shares](std::shared_ptr<Brain>) { return disconnect_hook(shares); };
    hooks.mounts_disconnect = [shares](std::shared_ptr<Brain>) { return mounts_disconnect_hook(shares); };
    hooks.share_list_sync = [](std::shared_ptr<Brain> brain) { return list_sync_hook(std::move(brain)); };
}

std::shared_ptr<Shares> make_brain_shares(Runtime& runtime, Store& store, std::weak_ptr<Brain> brain) {
    auto emit = [brain](Json event) {
        if (auto b = brain.lock()) emit_brain_event(*b, std::move(event));
    };
    auto ask = [brain](ApprovalPrompt prompt) { return ask_at_brain(brain, std::move(prompt)); };
    auto stored = [brain](Json changes) {
        if (auto b = brain.lock()) notify_storage_changed(b->app, "local", std::move(changes));
    };
    return std::make_shared<Shares>(runtime, store, std::move(emit), std::move(ask), SharesTimings{}, steady_share_clock(),
                                    std::move(stored));
}

}  // namespace velmora
