#pragma once
// A share session on a real peer link: the handler the link reports to, and the session's view
// of the link (`ShareConnection`) and of the consumer's data channel (`ShareChannel`).
#include <atomic>
#include <memory>
#include <string>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "platform/net/peer_link.hpp"
#include "shares/share_records.hpp"

namespace velmora {

class Shares;

// Wakes whoever waits for the link's candidates (the answer leaves then).
void share_gathering_wake(StopSignal& gathering);

// The connection state as a number: new 1, connecting 2, connected 3, disconnected 4, failed 5,
// closed 6.
int share_connection_state_code(PeerConnectionState state);

// Routes a share session's link events: gathering complete wakes the waiter, a failed or closed
// connection ends the session, a channel the consumer opens gets the session task. Holds the
// share service weakly: once it is gone the events do nothing (a channel is closed).
class ShareServerPeerHandler : public PeerEventHandler {
public:
    ShareServerPeerHandler(std::weak_ptr<Shares> shares, std::string session_id, std::shared_ptr<StopSignal> gathering);

    void on_ice_gathering_state(IceGatheringState state) override;
    void on_connection_state(PeerConnectionState state) override;
    void on_data_channel(std::shared_ptr<DataChannel> channel) override;

    const std::string& session_id() const { return session_id_; }

private:
    const std::weak_ptr<Shares> shares_;
    const std::string session_id_;
    const std::shared_ptr<StopSignal> gathering_;
};

// The consumer's data channel. After its close every further event is `closed`.
class PeerShareChannel : public ShareChannel {
public:
    explicit PeerShareChannel(std::shared_ptr<DataChannel> channel);
    std::string label() const override;
    Task<bool> send(std::string bytes) override;
    Task<bool> send_last(std::string bytes) override;
    Task<ShareChannelEvent> next_event() override;
    void close() override;

private:
    const std::shared_ptr<DataChannel> channel_;
    std::atomic<bool> ended_{false};
};

// The link of one session; it also keeps the session's handler alive, which the link holds only
// weakly. Closing ends the link on the runtime (channels closed, association aborted, pipeline
// stopped) without waiting for it.
class PeerShareConnection : public ShareConnection {
public:
    PeerShareConnection(asio::any_io_executor executor, std::shared_ptr<PeerLink> link,
                        std::shared_ptr<PeerEventHandler> handler);
    void close() override;
    PeerLink& link() const { return *link_; }

private:
    asio::any_io_executor executor_;
    const std::shared_ptr<PeerLink> link_;
    const std::shared_ptr<PeerEventHandler> handler_;
};

}  // namespace velmora
