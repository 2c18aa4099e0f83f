#include "shares/screen_share_offer.hpp"

#include <atomic>

#include "brain/brain.hpp"
#include "brain/router/port_router.hpp"
#include "platform/desktop/screen_capture.hpp"
#include "platform/net/peer_link.hpp"
#include "shares/share_peer.hpp"

namespace velmora {

namespace {

DeviceToServer offer_error(const Uuid& id, std::string code, std::string message) {
    ErrorReply reply;
    reply.id = id;
    reply.code = std::move(code);
    reply.message = std::move(message);
    return reply;
}

class PeerViewerChannel : public ScreenViewerChannel {
public:
    explicit PeerViewerChannel(std::shared_ptr<DataChannel> channel) : channel_(std::move(channel)) {}
    Task<bool> send_text(std::string text) override {
        auto sent = co_await channel_->send_text(std::move(text));
        co_return sent.has_value();
    }
    Task<bool> send_binary(std::string bytes) override {
        auto sent = co_await channel_->send(std::move(bytes));
        co_return sent.has_value();
    }

private:
    const std::shared_ptr<DataChannel> channel_;
};

std::shared_ptr<ScreenShareSession> session_with_id(ScreenShares& shares, const std::string& id) {
    auto session = shares.current.copy();
    return session && session->id == id ? session : nullptr;
}

// Waits for the viewer's channel to open, hands it to the session, then reads it to its end:
// nothing a viewer sends is acted on, and a closed channel ends the session.
Task<void> viewer_channel_task(ScreenShares& shares, std::string id, std::shared_ptr<DataChannel> channel) {
    bool opened = false;
    for (;;) {
        auto event = co_await channel->next_event();
        if (!event || event->kind == DataChannelEvent::Kind::close) break;
        if (event->kind != DataChannelEvent::Kind::open || opened) continue;
        opened = true;
        auto session = session_with_id(shares, id);
        if (!session) {
            channel->close();
            co_return;
        }
        screen_share_channel_open(shares, session, std::make_shared<PeerViewerChannel>(channel));
    }
    screen_share_end_if_current(shares, id);
}

// The viewer's link: gathering complete wakes the answer's waiter, the first channel carries the
// session, and a link that failed or closed ends it (its capture would otherwise run on until
// the window ends). Holds the screen share weakly.
class ScreenSharePeerHandler : public PeerEventHandler {
public:
    ScreenSharePeerHandler(std::weak_ptr<ScreenShares> shares, std::string id, std::shared_ptr<StopSignal> gathering)
        : shares_(std::move(shares)), id_(std::move(id)), gathering_(std::move(gathering)) {}

    void on_ice_gathering_state(IceGatheringState state) override {
        if (state == IceGatheringState::complete) share_gathering_wake(*gathering_);
    }
    void on_connection_state(PeerConnectionState state) override {
        if (state != PeerConnectionState::failed && state != PeerConnectionState::closed) return;
        if (auto shares = shares_.lock()) screen_share_end_if_current(*shares, id_);
    }
    void on_data_channel(std::shared_ptr<DataChannel> channel) override {
        auto shares = shares_.lock();
        if (!shares) {
            channel->close();
            return;
        }
        // The first channel is the viewer's; any further one is left unused.
        if (had_channel_.exchange(true)) return;
        shares->tasks.spawn("screen-share viewer", viewer_channel_task(*shares, id_, std::move(channel)));
    }

private:
    const std::weak_ptr<ScreenShares> shares_;
    const std::string id_;
    const std::shared_ptr<StopSignal> gathering_;
    std::atomic<bool> had_channel_{false};
};

Task<DeviceToServer> rtc_offer_hook(std::weak_ptr<ScreenShares> weak, RtcOffer offer) {
    auto shares = weak.lock();
    if (!shares) co_return offer_error(offer.id, "unsupported", std::string(kScreenShareNeedsX11));
    ScreenShareOfferOptions options;  // named: a defaulted aggregate argument inside co_await is destroyed twice
    DeviceToServer reply = co_await screen_share_rtc_offer(std::move(shares), std::move(offer), options);
    co_return reply;
}

Task<bool> ask_at_brain(std::shared_ptr<Brain> brain, ApprovalPrompt prompt) {
    if (!brain) co_return false;
    const bool approved = co_await run_approval_sequence(std::move(brain), std::move(prompt));
    co_return approved;
}

}  // namespace

Task<DeviceToServer> screen_share_rtc_offer(std::shared_ptr<ScreenShares> shares, RtcOffer offer,
                                            ScreenShareOfferOptions options) {
    std::function<bool()> readable = options.display_readable;
    if (!readable) readable = [] { return x11_display_readable(); };
    const bool can_capture = co_await run_blocking(shares->runtime.blocking_pool(), std::move(readable));
    if (!can_capture) co_return offer_error(offer.id, "unsupported", std::string(kScreenShareNeedsX11));

    const std::string id = uuid_text(offer.id);
    auto gathering = std::make_shared<StopSignal>(shares->runtime.executor());
    auto handler = std::make_shared<ScreenSharePeerHandler>(shares, id, gathering);
    std::weak_ptr<PeerEventHandler> weak_handler = handler;
    auto answered = co_await rtc_offer_answer(shares->runtime, std::move(offer.sdp), options.use_default_stun,
                                              std::move(weak_handler), gathering, options.rtc);
    if (!answered) co_return offer_error(offer.id, answered.error().code, answered.error().message);

    auto connection = std::make_shared<PeerShareConnection>(shares->runtime.executor(), answered->link, handler);
    screen_share_open(*shares, id, offer.viewer, offer.control, std::move(connection));
    RtcAnswer reply;
    reply.id = offer.id;
    reply.sdp = std::move(answered->sdp);
    co_return reply;
}

void fill_screen_share_hooks(CloudShareHooks& hooks, std::weak_ptr<ScreenShares> shares) {
    hooks.rtc_offer = [shares](std::shared_ptr<Brain>, RtcOffer offer) { return rtc_offer_hook(shares, std::move(offer)); };
    hooks.screen_share_current_id = [shares](Brain&) -> std::optional<std::string> {
        auto s = shares.lock();
        if (!s) return std::nullopt;
        return screen_share_current_id(*s);
    };
}

std::shared_ptr<ScreenShares> make_brain_screen_share(Runtime& runtime, std::function<std::shared_ptr<Brain>()> brain) {
    auto ask = [brain](ApprovalPrompt prompt) { return ask_at_brain(brain(), std::move(prompt)); };
    auto notify = [brain] {
        if (auto b = brain()) screen_share_status(*b);
    };
    return std::make_shared<ScreenShares>(runtime, std::move(ask), std::move(notify));
}

}  // namespace velmora
