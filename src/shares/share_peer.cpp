#include "shares/share_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shares/share_sessions.hpp"

namespace velmora {

namespace {

Task<void> close_peer_link(std::shared_ptr<PeerLink> link) { co_await link->close(); }

}  // namespace

void share_gathering_wake(StopSignal& gathering) { gathering.fire(); }

int share_connection_state_code(PeerConnectionState state) {
    switch (state) {
        case PeerConnectionState::new_: return 1;
        case PeerConnectionState::connecting: return 2;
        case PeerConnectionState::connected: return 3;
        case PeerConnectionState::disconnected: return 4;
        case PeerConnectionState::failed: return kPeerConnectionFailed;
        case PeerConnectionState::closed: return kPeerConnectionClosed;
    }
    return 0;
}

ShareServerPeerHandler::ShareServerPeerHandler(std::weak_ptr<Shares> shares, std::string session_id,
                                               std::shared_ptr<StopSignal> gathering)
    : shares_(std::move(shares)), session_id_(std::move(session_id)), gathering_(std::move(gathering)) {}

void ShareServerPeerHandler::on_ice_gathering_state(IceGatheringState state) {
    if (state == IceGatheringState::complete && gathering_) share_gathering_wake(*gathering_);
}

void ShareServerPeerHandler::on_connection_state(PeerConnectionState state) {
    share_connection_dropped(shares_, session_id_, share_connection_state_code(state));
}

void ShareServerPeerHandler::on_data_channel(std::shared_ptr<DataChannel> channel) {
    share_data_channel_open(shares_, std::make_shared<PeerShareChannel>(std::move(channel)), session_id_);
}

PeerShareChannel::PeerShareChannel(std::shared_ptr<DataChannel> channel) : channel_(std::move(channel)) {}

std::string PeerShareChannel::label() const { return channel_->label(); }

Task<bool> PeerShareChannel::send(std::string bytes) {
    auto sent = co_await channel_->send(std::move(bytes));
    co_return sent.has_value();
}

Task<bool> PeerShareChannel::send_last(std::string bytes) {
    auto sent = co_await channel_->send_last(std::move(bytes));
    co_return sent.has_value();
}

Task<ShareChannelEvent> PeerShareChannel::next_event() {
    if (ended_.load()) co_return ShareChannelEvent{};
    auto event = co_await channel_->next_event();
    if (!event || event->kind == DataChannelEvent::Kind::close) {
        ended_.store(true);
        co_return ShareChannelEvent{};
    }
    ShareChannelEvent out;
    if (event->kind == DataChannelEvent::Kind::open) {
        out.type = ShareChannelEvent::Type::opened;
    } else {
        out.type = ShareChannelEvent::Type::message;
        out.bytes = std::move(event->data);
    }
    co_return out;
}

void PeerShareChannel::close() { channel_->close(); }

PeerShareConnection::PeerShareConnection(asio::any_io_executor executor, std::shared_ptr<PeerLink> link,
                                         std::shared_ptr<PeerEventHandler> handler)
    : executor_(std::move(executor)), link_(std::move(link)), handler_(std::move(handler)) {}

void PeerShareConnection::close() { asio::co_spawn(executor_, close_peer_link(link_), asio::detached); }

}  // namespace velmora
