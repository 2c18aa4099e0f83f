#pragma once
// A WebRTC peer connection with data channels, on GStreamer's webrtcbin (one pipeline per
// connection). This header is the seam: nothing of GStreamer shows through it.
//
// Both roles: the answering side (set the peer's offer, create and set an answer) and the
// offering side (create a channel, create and set an offer, set the peer's answer). Candidates
// are never trickled: a caller waits for gathering to complete (bounded) and sends the local
// description with every candidate gathered by then. Only IPv4 addresses of this computer are
// offered, UDP only.
//
// The stack's events reach a handler that the link holds weakly, posted in order onto a strand of
// the link's own, never run on a GStreamer thread. A peer is held to its description: once DTLS
// is up, the certificate it presented must hash to a sha-256 fingerprint of the description this
// side was given, else the link reports the connection failed, delivers nothing of it and closes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/runtime.hpp"
#include "util/result.hpp"

namespace velmora {

// Port 19302 is the built-in STUN service's port; the host is whatever the caller passes.
inline constexpr std::string_view kDefaultStunHost = "stun.l.google.com";
inline constexpr int kDefaultStunPort = 19302;

struct IceServer {
    std::vector<std::string> urls;  // "stun:host:port", "turn:host:port", "turns:host:port"
    std::string username;
    std::string credential;
};

enum class PeerSignalingState { stable, have_local_offer, have_remote_offer, have_local_pranswer, have_remote_pranswer, closed };
enum class IceConnectionState { new_, checking, connected, completed, failed, disconnected, closed };
enum class IceGatheringState { new_, gathering, complete };
enum class PeerConnectionState { new_, connecting, connected, disconnected, failed, closed };

struct IceCandidate {
    unsigned mline_index = 0;
    std::string candidate;  // "candidate:…"
};

struct DataChannelEvent {
    enum class Kind { open, message, close };
    Kind kind = Kind::close;
    std::string data;  // a message's bytes
    bool binary = true;
};

class DataChannel {
public:
    struct State;
    explicit DataChannel(std::shared_ptr<State> state);
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    const std::string& label() const;

    // Sends one binary message. Completes once the channel has taken it; while much is still
    // waiting to leave it first waits for that to drain. Fails on a channel that is not open or
    // that is closing.
    Task<Result<void>> send(std::string bytes);
    // The same for one text message (UTF-8).
    Task<Result<void>> send_text(std::string text);
    // Sends one last binary message at once, ahead of every sender still waiting for room: they
    // and every later send fail, so nothing more queues behind it. What the channel took before
    // still leaves first.
    Task<Result<void>> send_last(std::string bytes);

    // The channel's events in order: open (also for a channel that arrived already open), each
    // message, then one close; nullopt after the close.
    Task<std::optional<DataChannelEvent>> next_event();

    // Closes the channel once what it took has left; the other side sees it close. No send is
    // taken from now on.
    void close();
    // Whether the close has completed (the other side closed its end too, or the link ended),
    // waiting at most `limit`.
    Task<bool> closed_within(std::chrono::milliseconds limit);

private:
    std::shared_ptr<State> state_;
};

// The connection's events, in the order of the WebRTC stack's own handler. Each runs on the
// link's strand; the ones a user does not need stay empty.
class PeerEventHandler {
public:
    virtual ~PeerEventHandler() = default;
    virtual void on_negotiation_needed() {}
    virtual void on_ice_candidate(IceCandidate) {}
    virtual void on_ice_candidate_error(std::string) {}
    virtual void on_signaling_state(PeerSignalingState) {}
    virtual void on_ice_connection_state(IceConnectionState) {}
    virtual void on_ice_gathering_state(IceGatheringState) {}
    virtual void on_connection_state(PeerConnectionState) {}
    // A channel the peer opened. Its event stream already holds everything that arrived on it.
    virtual void on_data_channel(std::shared_ptr<DataChannel>) {}
    virtual void on_track() {}
};

struct PeerLinkOptions {
    std::vector<IceServer> ice_servers;
    // "0.0.0.0:0" offers every IPv4 address of this computer except loopback (loopback only when
    // there is no other); "a.b.c.d:0" offers that one address.
    std::string bind_address = "0.0.0.0:0";
    // How long a close waits for the channels to close at both ends before it ends the link.
    std::chrono::milliseconds close_grace{2000};
};

enum class SdpKind { offer, answer };

// A description read and checked, ready to be set.
class SessionDescription {
public:
    struct Impl;
    explicit SessionDescription(std::unique_ptr<Impl> impl);
    ~SessionDescription();
    SessionDescription(SessionDescription&&) noexcept;
    SessionDescription& operator=(SessionDescription&&) noexcept;
    SdpKind kind() const;
    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Reads a description from another computer. The error names what is missing ("it lacks
// ice-pwd and a sha-256 fingerprint") or is the parser's text.
Result<SessionDescription> parse_session_description(SdpKind kind, std::string_view sdp);

class PeerLink {
public:
    struct Core;

    // Builds the pipeline and starts it. The error is the stack's own text.
    static Task<Result<std::shared_ptr<PeerLink>>> create(Runtime& runtime, PeerLinkOptions options,
                                                          std::weak_ptr<PeerEventHandler> handler);
    explicit PeerLink(std::shared_ptr<Core> core);
    // A link dropped without close() is closed on the blocking pool.
    ~PeerLink();
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    // The peer is held to the sha-256 fingerprints of the remote description set here.
    Task<Result<void>> set_remote_description(SessionDescription description);
    Task<Result<std::string>> create_answer();
    Task<Result<std::string>> create_offer();
    // The text of an answer or offer this link created.
    Task<Result<void>> set_local_description(SdpKind kind, std::string sdp);
    // The current local description with the candidates gathered so far, if any is set.
    std::optional<std::string> local_description() const;

    // A channel this side opens (the offering side creates it before the offer). Ordered,
    // reliable.
    std::shared_ptr<DataChannel> create_data_channel(const std::string& label);

    // Ends the link so that the other side learns it at once: every open channel is closed and
    // awaited (what it took leaves first; at most the close grace), the SCTP association is
    // aborted and its last packet let out (briefly bounded), then the pipeline is stopped on the
    // blocking pool and every channel ends. A link the other side never reached just stops.
    // Idempotent: a second call waits for the first.
    Task<void> close();
    bool closed() const;

    // How many pipelines exist in this process: each link's until its close has finished.
    static size_t live_pipelines();

private:
    std::shared_ptr<Core> core_;
};

}  // namespace velmora
