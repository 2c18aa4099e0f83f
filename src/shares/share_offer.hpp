#pragma once
// Another of the user's computers asks, through the account cloud, to open a share of this one:
// its WebRTC offer is answered on a new peer link, a session is listed for it, and the person here
// is asked unless a consent for that computer and share is still live. Also the hooks through
// which the cloud's device connection reaches the shares, and the share service as the running
// program builds it on the brain.
#include <memory>

#include "cloud/device_messages.hpp"
#include "cloud/share_hooks.hpp"
#include "platform/async/runtime.hpp"
#include "shares/rtc_offer.hpp"
#include "shares/shares.hpp"

namespace velmora {

class Brain;
class Store;

// How an offer is answered: the built-in STUN server or none, and the gathering bound.
struct ShareOfferOptions {
    bool use_default_stun = true;
    RtcOfferOptions rtc;
};

// The reply for the cloud: fs_answer {id, sdp}, or error {id, code, message} (no_such_share when
// the share is not offered here, else the offer's own failure).
Task<DeviceToServer> share_fs_offer(std::shared_ptr<Shares> shares, FsOffer offer, ShareOfferOptions options = {});

// fs_offer, fs_revoke, share_sessions_disconnect and mounts_disconnect on this share service; once it is gone an
// offer is answered as a share not offered and the others do nothing. share_list_sync sends the
// stored list through the brain's cloud token.
void fill_share_hooks(CloudShareHooks& hooks, std::weak_ptr<Shares> shares);

// The share service of the running program: consent through the approval sequence, the
// "fs_share" events as brain events, the share list's changes told to the pages.
std::shared_ptr<Shares> make_brain_shares(Runtime& runtime, Store& store, std::weak_ptr<Brain> brain);

}  // namespace velmora
