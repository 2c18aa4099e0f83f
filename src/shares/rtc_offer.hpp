#pragma once
// Answering another computer's WebRTC offer: a live peer link and the answer text to send back
// through the cloud. This side never trickles candidates: the answer leaves once gathering is
// complete, or after a bounded wait with what was gathered by then.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "platform/net/peer_link.hpp"

namespace velmora {

struct RtcOfferError {
    std::string code;     // "peer_failed", "bad_offer"
    std::string message;  // a sentence for the other computer's person
};

struct RtcOfferAnswer {
    std::shared_ptr<PeerLink> link;
    std::string sdp;
};

struct RtcOfferOptions {
    // The built-in public STUN service's host; its port is always 19302.
    std::string stun_host = std::string(kDefaultStunHost);
    // How long the answer waits for gathering to complete.
    std::chrono::milliseconds gathering_limit{6000};
};

// With the flag, exactly the built-in STUN server; without it none (host candidates only).
std::vector<IceServer> rtc_ice_servers(bool use_default_stun, std::string_view stun_host);

// The handler signals `gathering` when ICE gathering completes; a signal that came before the
// wait began ends it at once. The returned link belongs to the caller; on every failure the
// half-built one is closed before this returns.
Task<tl::expected<RtcOfferAnswer, RtcOfferError>> rtc_offer_answer(Runtime& runtime, std::string offer,
                                                              bool use_default_stun,
                                                              std::weak_ptr<PeerEventHandler> handler,
                                                              std::shared_ptr<StopSignal> gathering,
                                                              RtcOfferOptions options);
// The same with the built-in STUN host and the 6 s bound.
Task<tl::expected<RtcOfferAnswer, RtcOfferError>> rtc_offer_answer(Runtime& runtime, std::string offer,
                                                              bool use_default_stun,
                                                              std::weak_ptr<PeerEventHandler> handler,
                                                              std::shared_ptr<StopSignal> gathering);

}  // namespace velmora
