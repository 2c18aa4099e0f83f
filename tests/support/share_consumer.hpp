#pragma once
// A test consumer of a folder share: the offering side of a peer link, opening the channel "fs"
// and passing whole binary messages both ways, as another of the user's computers would. Its
// offer is built without trickle (gathering awaited, bounded), so it can be handed over as one
// text.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "platform/net/peer_link.hpp"
#include "util/result.hpp"

namespace velmora::testing {

class ShareConsumer : public PeerEventHandler, public std::enable_shared_from_this<ShareConsumer> {
public:
    struct Options {
        std::vector<IceServer> ice_servers;  // none: host candidates only
        std::chrono::milliseconds gathering_limit{6000};
        std::string label = "fs";
    };

    // Builds the link, the channel and the offer.
    static Task<Result<std::shared_ptr<ShareConsumer>>> start(Runtime& runtime, Options options);

    explicit ShareConsumer(Runtime& runtime);

    const std::string& offer() const { return offer_; }

    // Takes the host's answer; the channel opens after it.
    Task<Result<void>> accept(std::string answer);

    // Whether the channel opened within the limit.
    Task<bool> opened(std::chrono::milliseconds limit);
    Task<Result<void>> send(std::string bytes);
    // The next message, or nullopt when the channel closed or nothing came within the limit.
    Task<std::optional<std::string>> receive(std::chrono::milliseconds limit);
    // The same, saying whether it came as binary or as text.
    struct Message {
        std::string data;
        bool binary = true;
    };
    Task<std::optional<Message>> receive_message(std::chrono::milliseconds limit);
    Task<void> close();
    // Closes the channel alone, as a consumer that leaves properly does before its link.
    void close_channel() { channel_->close(); }

    // Whether the link reported the connection failed or closed.
    bool dropped() const { return dropped_; }
    PeerLink& link() { return *link_; }

    void on_ice_gathering_state(IceGatheringState state) override;
    void on_connection_state(PeerConnectionState state) override;

private:
    Task<std::optional<DataChannelEvent>> next_event(std::chrono::milliseconds limit);

    Runtime& runtime_;
    std::shared_ptr<PeerLink> link_;
    std::shared_ptr<DataChannel> channel_;
    StopSignal gathered_;
    std::string offer_;
    bool open_ = false;
    bool closed_ = false;
    std::atomic<bool> dropped_{false};
};

}  // namespace velmora::testing
