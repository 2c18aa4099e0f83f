#include "platform/net/peer_link.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "platform/async/channels.hpp"
#include "platform/log.hpp"
#include "platform/net/sdp_check.hpp"

namespace velmora {

using namespace asio::experimental::awaitable_operators;

namespace {

// A channel's outgoing queue is allowed this much before send() waits for it to drain to the
// lower mark: a sender of many large messages then follows the link's pace instead of filling
// memory.
constexpr guint64 kSendHighWater = 1u << 20;
constexpr guint64 kSendLowWater = 256u << 10;

// How long a close waits for the association's ABORT to leave after it was made. It is made
// behind at most a few small packets, so this is only a bound for a stack that stalls.
constexpr std::chrono::milliseconds kAbortLeaveLimit{300};
// The first chunk of an SCTP packet follows its 12-byte common header; type 6 is ABORT.
constexpr size_t kSctpFirstChunk = 12;
constexpr guint8 kSctpAbort = 6;
// A DTLS record that carries application data (every SCTP packet) begins with this type.
constexpr guint8 kDtlsApplicationData = 23;
// Chunk types that carry a transmission sequence number out (DATA, I-DATA) and that acknowledge
// them (SACK, NR-SACK); in all four that number follows the chunk's 4-byte header.
constexpr guint8 kSctpData = 0;
constexpr guint8 kSctpIData = 64;
constexpr guint8 kSctpSack = 3;
constexpr guint8 kSctpNrSack = 16;
// A close resets the channel's stream only once the other side acknowledged every message and
// nothing new left for this long: a reset that arrives with data still on its way to the other
// side's channel there makes it drop that data.
constexpr std::chrono::milliseconds kQuietBeforeReset{50};
constexpr std::chrono::milliseconds kAckPoll{10};

std::atomic<size_t> g_live_pipelines{0};

void ensure_gst() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string gerror_text(GError* error, std::string_view fallback) {
    if (!error || !error->message || !*error->message) return std::string(fallback);
    return error->message;
}

using Structure = std::shared_ptr<GstStructure>;

struct PromiseOutcome {
    bool replied = false;
    Structure reply;  // may be empty on a reply without a structure
};

using PromiseSender = OneShotSender<PromiseOutcome>;

void on_promise_changed(GstPromise* promise, gpointer data) {
    auto* sender = static_cast<PromiseSender*>(data);
    // Called once the promise has left the pending state, so this wait returns at once: it only
    // reads which way it went. No GStreamer thread is ever left waiting on a promise.
    GstPromiseResult result = gst_promise_wait(promise);
    PromiseOutcome outcome;
    outcome.replied = result == GST_PROMISE_RESULT_REPLIED;
    if (outcome.replied) {
        if (const GstStructure* reply = gst_promise_get_reply(promise))
            outcome.reply = Structure(gst_structure_copy(reply), gst_structure_free);
    }
    sender->send(std::move(outcome));
}

// Starts an operation that answers through a promise and awaits the answer on the calling
// coroutine's executor. The promise's change function completes the wait from whichever
// GStreamer thread replies; a promise dropped unanswered ends it as not replied.
template <class Emit>
Task<PromiseOutcome> await_promise(Emit emit) {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_oneshot<PromiseOutcome>(ex);
    auto* sender = new PromiseSender(std::move(tx));
    GstPromise* promise = gst_promise_new_with_change_func(
        on_promise_changed, sender, [](gpointer data) { delete static_cast<PromiseSender*>(data); });
    emit(promise);
    gst_promise_unref(promise);
    auto outcome = co_await rx.get();
    co_return outcome ? std::move(*outcome) : PromiseOutcome{};
}

// The error a reply carries, if any.
std::optional<std::string> reply_error(const PromiseOutcome& outcome, std::string_view not_replied) {
    if (!outcome.replied) return std::string(not_replied);
    if (!outcome.reply || !gst_structure_has_field(outcome.reply.get(), "error")) return std::nullopt;
    GError* error = nullptr;
    gst_structure_get(outcome.reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = gerror_text(error, "the WebRTC stack refused it");
    if (error) g_error_free(error);
    return text;
}

std::string sdp_text(const GstWebRTCSessionDescription* desc) {
    if (!desc || !desc->sdp) return {};
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

PeerConnectionState connection_state(GstWebRTCPeerConnectionState s) {
    switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::new_;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::closed;
    }
    return PeerConnectionState::failed;
}

IceGatheringState gathering_state(GstWebRTCICEGatheringState s) {
    switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW: return IceGatheringState::new_;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return IceGatheringState::gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return IceGatheringState::complete;
    }
    return IceGatheringState::gathering;
}

IceConnectionState ice_connection_state(GstWebRTCICEConnectionState s) {
    switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceConnectionState::new_;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceConnectionState::checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceConnectionState::connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceConnectionState::completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceConnectionState::failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceConnectionState::disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceConnectionState::closed;
    }
    return IceConnectionState::failed;
}

PeerSignalingState signaling_state(GstWebRTCSignalingState s) {
    switch (s) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE: return PeerSignalingState::stable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED: return PeerSignalingState::closed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER: return PeerSignalingState::have_local_offer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER: return PeerSignalingState::have_remote_offer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER: return PeerSignalingState::have_local_pranswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER: return PeerSignalingState::have_remote_pranswer;
    }
    return PeerSignalingState::closed;
}

// "stun:host:port" → "stun://host:port", the form webrtcbin takes.
std::optional<std::string> stun_uri(std::string_view url) {
    if (url.substr(0, 5) != "stun:") return std::nullopt;
    std::string_view rest = url.substr(5);
    if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
    if (rest.empty()) return std::nullopt;
    return "stun://" + std::string(rest);
}

// "turn:host:port[?transport=…]" with its user and password → "turn://user:password@host:port".
std::optional<std::string> turn_uri(std::string_view url, const std::string& user, const std::string& password) {
    std::string scheme;
    if (url.substr(0, 5) == "turn:") scheme = "turn";
    else if (url.substr(0, 6) == "turns:") scheme = "turns";
    else return std::nullopt;
    std::string_view rest = url.substr(scheme.size() + 1);
    if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
    if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
    if (rest.empty()) return std::nullopt;
    gchar* u = g_uri_escape_string(user.c_str(), nullptr, FALSE);
    gchar* p = g_uri_escape_string(password.c_str(), nullptr, FALSE);
    std::string out = scheme + "://" + u + ":" + p + "@" + std::string(rest);
    g_free(u);
    g_free(p);
    return out;
}

// The IPv4 addresses to offer for a bind address "host:port".
std::vector<std::string> local_ipv4_addresses(const std::string& bind) {
    std::string host = bind.substr(0, bind.rfind(':'));
    if (host != "0.0.0.0") return {host};
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it; it = it->ifa_next) {
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
            if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
            char text[INET_ADDRSTRLEN] = {};
            auto* in = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
        }
        freeifaddrs(list);
    }
    // As the ICE agent would on its own: loopback only when there is nothing else.
    if (out.empty()) out.emplace_back("127.0.0.1");
    return out;
}

}  // namespace

// ---- data channels ----

struct DataChannel::State {
    State(GstWebRTCDataChannel* c, std::string l, asio::any_io_executor ex)
        : channel(c), label(std::move(l)), events(ex), drained(ex), ended(ex) {}
    ~State() {
        for (gulong id : handler_ids) g_signal_handler_disconnect(channel, id);
        gst_object_unref(channel);
    }

    void push_open() {
        if (!open_sent.exchange(true)) events.push(DataChannelEvent{DataChannelEvent::Kind::open, {}, true});
    }
    void push_close() {
        if (close_sent.exchange(true)) return;
        events.push(DataChannelEvent{DataChannelEvent::Kind::close, {}, true});
        events.close();
        drained.close();
        ended.fire();
    }
    // No send is taken from now on; those waiting for room give up.
    void stop_sending() {
        if (!closing.exchange(true)) drained.push(1);
    }

    GstWebRTCDataChannel* channel;
    std::string label;
    AsyncQueue<DataChannelEvent> events;
    AsyncQueue<int> drained;
    std::weak_ptr<PeerLink::Core> core;
    std::vector<gulong> handler_ids;
    std::atomic<bool> open_sent{false};
    std::atomic<bool> close_sent{false};
    std::atomic<bool> closing{false};
    StopSignal ended;  // the close event was pushed
};

// ---- the connection ----

struct PeerLink::Core : std::enable_shared_from_this<Core> {
    Core(Runtime& rt, std::weak_ptr<PeerEventHandler> h)
        : runtime(&rt), strand(asio::make_strand(rt.context())), handler(std::move(h)), abort_left(rt.executor()),
          done(rt.executor()) {}
    ~Core() {
        // Only when the runtime went away with a close still queued: stop here rather than leave
        // a running pipeline behind.
        if (!stopped && webrtc) shutdown();
        if (sctpdec) gst_object_unref(sctpdec);
        if (sctpenc) gst_object_unref(sctpenc);
        if (dtls) gst_object_unref(dtls);
        if (pipeline) gst_object_unref(pipeline);
    }

    template <class F>
    void post_event(F f) {
        asio::post(strand, [h = handler, f = std::move(f)]() mutable {
            if (auto target = h.lock()) f(*target);
        });
    }

    Result<void> build(const PeerLinkOptions& options);
    Task<void> close_channel(std::shared_ptr<DataChannel::State> state, std::chrono::steady_clock::time_point until);
    Task<void> wind_down();
    bool abort_association();
    void shutdown();
    void close_later();
    bool peer_verified();
    void cache_dtls_transport();
    void adopt_channel(GstWebRTCDataChannel* channel);
    std::shared_ptr<DataChannel::State> wrap_channel(GstWebRTCDataChannel* channel);

    Runtime* runtime;
    asio::strand<asio::io_context::executor_type> strand;
    std::weak_ptr<PeerEventHandler> handler;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::vector<gulong> handler_ids;
    gulong pipeline_handler = 0;

    std::mutex mutex;  // guards what follows
    std::vector<std::string> fingerprints;
    enum class Pin { unchecked, verified, refused } pin = Pin::unchecked;
    GstWebRTCDTLSTransport* dtls = nullptr;
    std::vector<std::weak_ptr<DataChannel::State>> channels;
    GstElement* sctpdec = nullptr;  // references, once the stack made them
    GstElement* sctpenc = nullptr;

    std::chrono::milliseconds close_grace{2000};
    // Counted from the first packet, so that a close can tell when the association's last packet
    // has left: SCTP packets handed to DTLS, and DTLS application records handed to ICE (each
    // SCTP packet goes out as one record).
    std::atomic<uint64_t> sctp_packets{0};
    std::atomic<uint64_t> app_records{0};
    std::atomic<uint64_t> abort_packet{0};  // the ABORT's number among the SCTP packets, once sent
    StopSignal abort_left;

    // What the association sent and what the other side acknowledged of it.
    struct Delivery {
        bool sent = false;
        uint32_t highest_sent = 0;
        std::chrono::steady_clock::time_point last_sent{};
        bool acked = false;
        uint32_t cumulative_ack = 0;
        std::chrono::steady_clock::time_point last_ack{};
    };
    std::mutex delivery_mutex;  // guards delivery
    Delivery delivery;
    void note_sent(uint32_t tsn);
    void note_ack(uint32_t tsn);
    bool all_delivered(std::chrono::steady_clock::time_point now);

    std::atomic<bool> closing{false};
    std::atomic<bool> stopped{false};
    StopSignal done;
};

namespace {

using WeakCore = std::weak_ptr<PeerLink::Core>;
using WeakChannel = std::weak_ptr<DataChannel::State>;

template <class T>
void delete_weak(gpointer data, GClosure*) {
    delete static_cast<std::weak_ptr<T>*>(data);
}

template <class T>
std::shared_ptr<T> lock_weak(gpointer data) {
    return static_cast<std::weak_ptr<T>*>(data)->lock();
}

template <class T, class Callback>
gulong connect_weak(gpointer instance, const char* signal, Callback callback, const std::shared_ptr<T>& target) {
    return g_signal_connect_data(instance, signal, G_CALLBACK(callback), new std::weak_ptr<T>(target), delete_weak<T>,
                                 GConnectFlags(0));
}

// ---- channel signals (GStreamer threads) ----

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
    auto state = lock_weak<DataChannel::State>(data);
    if (!state) return;
    auto core = state->core.lock();
    if (!core || !core->peer_verified()) return;
    state->push_open();
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
    if (auto state = lock_weak<DataChannel::State>(data)) state->push_close();
}

void on_channel_error(GstWebRTCDataChannel*, GError*, gpointer data) {
    if (auto state = lock_weak<DataChannel::State>(data)) state->push_close();
}

void deliver_message(gpointer data, std::string bytes, bool binary) {
    auto state = lock_weak<DataChannel::State>(data);
    if (!state) return;
    auto core = state->core.lock();
    if (!core || !core->peer_verified()) return;
    state->push_open();
    state->events.push(DataChannelEvent{DataChannelEvent::Kind::message, std::move(bytes), binary});
}

void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    gsize size = 0;
    const char* raw = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    deliver_message(data, raw ? std::string(raw, size) : std::string(), true);
}

void on_channel_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    deliver_message(data, text ? std::string(text) : std::string(), false);
}

void on_channel_drained(GstWebRTCDataChannel*, gpointer data) {
    if (auto state = lock_weak<DataChannel::State>(data)) state->drained.push(1);
}

// ---- connection signals (GStreamer threads) ----

void on_negotiation_needed(GstElement*, gpointer data) {
    if (auto core = lock_weak<PeerLink::Core>(data))
        core->post_event([](PeerEventHandler& h) { h.on_negotiation_needed(); });
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto core = lock_weak<PeerLink::Core>(data);
    if (!core) return;
    IceCandidate c{mline, candidate ? candidate : ""};
    core->post_event([c](PeerEventHandler& h) { h.on_ice_candidate(c); });
}

void on_signaling_notify(GObject* object, GParamSpec*, gpointer data) {
    auto core = lock_weak<PeerLink::Core>(data);
    if (!core) return;
    GstWebRTCSignalingState s{};
    g_object_get(object, "signaling-state", &s, nullptr);
    core->post_event([v = signaling_state(s)](PeerEventHandler& h) { h.on_signaling_state(v); });
}

void on_ice_connection_notify(GObject* object, GParamSpec*, gpointer data) {
    auto core = lock_weak<PeerLink::Core>(data);
    if (!core) return;
    GstWebRTCICEConnectionState s{};
    g_object_get(object, "ice-connection-state", &s, nullptr);
    core->post_event([v = ice_connection_state(s)](PeerEventHandler& h) { h.on_ice_connection_state(v); });
}

void on_gathering_notify(GObject* object, GParamSpec*, gpointer data) {
    auto core = lock_weak<PeerLink::Core>(data);
    if (!core) return;
    GstWebRTCICEGatheringState s{};
    g_object_get(object, "ice-gathering-state", &s, nullptr);
    core->post_event([v = gathering_state(s)](PeerEventHandler& h) { h.on_ice_gathering_state(v); });
}

void on_connection_notify(GObject* object, GParamSpec*, gpointer data) {
    auto core = lock_weak<PeerLink::Core>(data);
    if (!core) return;
    GstWebRTCPeerConnectionState s{};
    g_object_get(object, "connection-state", &s, nullptr);
    auto state = connection_state(s);
    // A refused peer was already reported as failed.
    if (state == PeerConnectionState::connected && !core->peer_verified()) return;
    core->post_event([state](PeerEventHandler& h) { h.on_connection_state(state); });
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto core = lock_weak<PeerLink::Core>(data);
    if (!core || !channel) return;
    // Connected here, in the stack's own call, so that nothing the peer sends right after the
    // channel opened is missed.
    core->adopt_channel(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)));
}

void on_pad_added(GstElement*, GstPad*, gpointer data) {
    if (auto core = lock_weak<PeerLink::Core>(data)) core->post_event([](PeerEventHandler& h) { h.on_track(); });
}

// ---- what leaves the link (GStreamer streaming threads) ----

using SharedSignal = std::shared_ptr<StopSignal>;

// Once a pad carries nothing (at once when it already carries nothing).
GstPadProbeReturn on_pad_idle(GstPad*, GstPadProbeInfo*, gpointer data) {
    (*static_cast<SharedSignal*>(data))->fire();
    return GST_PAD_PROBE_REMOVE;
}

guint8 byte_at(GstBuffer* buffer, size_t offset, bool* present) {
    guint8 byte = 0;
    *present = gst_buffer_extract(buffer, offset, &byte, 1) == 1;
    return byte;
}

uint32_t u32_at(GstBuffer* buffer, size_t offset, bool* present) {
    guint8 bytes[4] = {};
    *present = gst_buffer_extract(buffer, offset, bytes, 4) == 4;
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

// Calls back with each chunk's type and the sequence number that follows its header.
template <class F>
void for_each_chunk(GstBuffer* buffer, F f) {
    const size_t size = gst_buffer_get_size(buffer);
    size_t at = kSctpFirstChunk;
    while (at + 4 <= size) {
        guint8 header[4] = {};
        if (gst_buffer_extract(buffer, at, header, 4) != 4) return;
        const size_t length = (size_t(header[2]) << 8) | header[3];
        if (length < 4) return;
        bool present = false;
        const uint32_t number = u32_at(buffer, at + 4, &present);
        if (present && length >= 8) f(header[0], number);
        at += (length + 3) & ~size_t(3);
    }
}

// Every SCTP packet on its way to DTLS; the ABORT that a close makes is noted by its number, and
// the data it carries by sequence number.
GstPadProbeReturn on_sctp_packet_out(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto core = lock_weak<PeerLink::Core>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!core || !buffer) return GST_PAD_PROBE_OK;
    for_each_chunk(buffer, [&](guint8 type, uint32_t tsn) {
        if (type == kSctpData || type == kSctpIData) core->note_sent(tsn);
    });
    const uint64_t number = core->sctp_packets.fetch_add(1) + 1;
    bool present = false;
    const guint8 chunk = byte_at(buffer, kSctpFirstChunk, &present);
    uint64_t none = 0;
    if (present && chunk == kSctpAbort && core->abort_packet.compare_exchange_strong(none, number) &&
        core->app_records.load() >= number)
        core->abort_left.fire();
    return GST_PAD_PROBE_OK;
}

// Every SCTP packet from the other side: what it acknowledged.
GstPadProbeReturn on_sctp_packet_in(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto core = lock_weak<PeerLink::Core>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!core || !buffer) return GST_PAD_PROBE_OK;
    for_each_chunk(buffer, [&](guint8 type, uint32_t tsn) {
        if (type == kSctpSack || type == kSctpNrSack) core->note_ack(tsn);
    });
    return GST_PAD_PROBE_OK;
}

void count_record(PeerLink::Core& core, GstBuffer* buffer) {
    bool present = false;
    if (byte_at(buffer, 0, &present) != kDtlsApplicationData || !present) return;
    const uint64_t records = core.app_records.fetch_add(1) + 1;
    const uint64_t abort = core.abort_packet.load();
    if (abort != 0 && records >= abort) core.abort_left.fire();
}

// Every datagram handed to ICE.
GstPadProbeReturn on_datagram_out(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto core = lock_weak<PeerLink::Core>(data);
    if (!core) return GST_PAD_PROBE_OK;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) count_record(*core, buffer);
    } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; list && i < gst_buffer_list_length(list); ++i) count_record(*core, gst_buffer_list_get(list, i));
    }
    return GST_PAD_PROBE_OK;
}

void add_probe(GstElement* element, const char* pad_name, GstPadProbeType type, GstPadProbeCallback callback,
               const std::shared_ptr<PeerLink::Core>& core) {
    GstPad* pad = gst_element_get_static_pad(element, pad_name);
    if (!pad) return;
    gst_pad_add_probe(pad, type, callback, new WeakCore(core), [](gpointer d) { delete static_cast<WeakCore*>(d); });
    gst_object_unref(pad);
}

// The stack makes its SCTP and ICE elements when the descriptions are set; the close needs the
// SCTP decoder, and the counts above need a look at both ends of DTLS.
void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    auto core = lock_weak<PeerLink::Core>(data);
    if (!core || !element) return;
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory) return;
    const std::string_view name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
    if (name == "sctpenc") {
        add_probe(element, "src", GST_PAD_PROBE_TYPE_BUFFER, on_sctp_packet_out, core);
        std::lock_guard lock(core->mutex);
        if (!core->sctpenc) core->sctpenc = GST_ELEMENT(gst_object_ref(element));
    } else if (name == "nicesink") {
        add_probe(element, "sink", GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                  on_datagram_out, core);
    } else if (name == "sctpdec") {
        add_probe(element, "sink", GST_PAD_PROBE_TYPE_BUFFER, on_sctp_packet_in, core);
        std::lock_guard lock(core->mutex);
        if (!core->sctpdec) core->sctpdec = GST_ELEMENT(gst_object_ref(element));
    }
}

GstBusSyncReply drop_bus_message(GstBus*, GstMessage* message, gpointer) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        log_event("peer", "the WebRTC pipeline reported: {}", gerror_text(error, "an error"));
        if (error) g_error_free(error);
    }
    // Nobody reads this bus: every message is let go at once rather than kept.
    return GST_BUS_DROP;
}

}  // namespace

std::shared_ptr<DataChannel::State> PeerLink::Core::wrap_channel(GstWebRTCDataChannel* channel) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    auto state = std::make_shared<DataChannel::State>(channel, label ? label : "", runtime->executor());
    g_free(label);
    state->core = weak_from_this();
    g_object_set(channel, "buffered-amount-low-threshold", kSendLowWater, nullptr);
    state->handler_ids.push_back(connect_weak(channel, "on-open", on_channel_open, state));
    state->handler_ids.push_back(connect_weak(channel, "on-close", on_channel_close, state));
    state->handler_ids.push_back(connect_weak(channel, "on-error", on_channel_error, state));
    state->handler_ids.push_back(connect_weak(channel, "on-message-data", on_channel_data, state));
    state->handler_ids.push_back(connect_weak(channel, "on-message-string", on_channel_string, state));
    state->handler_ids.push_back(connect_weak(channel, "on-buffered-amount-low", on_channel_drained, state));
    {
        std::lock_guard lock(mutex);
        channels.push_back(state);
    }
    return state;
}

void PeerLink::Core::adopt_channel(GstWebRTCDataChannel* channel) {
    if (!peer_verified()) {
        gst_webrtc_data_channel_close(channel);
        gst_object_unref(channel);
        return;
    }
    auto state = wrap_channel(channel);
    // The answering side is handed its channels already open, and no "open" follows.
    GstWebRTCDataChannelState ready{};
    g_object_get(channel, "ready-state", &ready, nullptr);
    if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) state->push_open();
    else if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) state->push_close();
    auto wrapped = std::make_shared<DataChannel>(state);
    post_event([wrapped](PeerEventHandler& h) { h.on_data_channel(wrapped); });
}

void PeerLink::Core::cache_dtls_transport() {
    {
        std::lock_guard lock(mutex);
        if (dtls) return;
    }
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (!sctp) return;
    GstWebRTCDTLSTransport* transport = nullptr;
    g_object_get(sctp, "transport", &transport, nullptr);
    gst_object_unref(sctp);
    if (!transport) return;
    std::lock_guard lock(mutex);
    if (dtls) gst_object_unref(transport);
    else dtls = transport;
}

// GStreamer's DTLS takes any certificate the peer presents; the description this side was given
// names the one it must be. Checked once DTLS is up, before anything of the peer is delivered.
bool PeerLink::Core::peer_verified() {
    GstWebRTCDTLSTransport* transport = nullptr;
    std::vector<std::string> expected;
    {
        std::lock_guard lock(mutex);
        if (pin == Pin::verified) return true;
        if (pin == Pin::refused) return false;
        if (dtls) transport = GST_WEBRTC_DTLS_TRANSPORT(gst_object_ref(dtls));
        expected = fingerprints;
    }
    if (!transport) {
        cache_dtls_transport();
        std::lock_guard lock(mutex);
        if (dtls) transport = GST_WEBRTC_DTLS_TRANSPORT(gst_object_ref(dtls));
    }
    std::string digest;
    if (transport) {
        gchar* pem = nullptr;
        g_object_get(transport, "remote-certificate", &pem, nullptr);
        if (pem) digest = pem_certificate_sha256(pem);
        g_free(pem);
        gst_object_unref(transport);
    }
    bool match = false;
    for (const auto& fp : expected)
        if (!digest.empty() && fp == digest) match = true;
    {
        std::lock_guard lock(mutex);
        if (pin != Pin::unchecked) return pin == Pin::verified;
        pin = match ? Pin::verified : Pin::refused;
        if (match) return true;
    }
    log_line("peer", "the other computer's certificate is not the one its description named; closing the connection");
    post_event([](PeerEventHandler& h) { h.on_connection_state(PeerConnectionState::failed); });
    close_later();
    return false;
}

Result<void> PeerLink::Core::build(const PeerLinkOptions& options) {
    pipeline = gst_pipeline_new(nullptr);
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc) {
        if (webrtc) gst_object_unref(webrtc);
        webrtc = nullptr;
        return fail("the WebRTC element is not installed");
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, drop_bus_message, nullptr, nullptr);
    gst_object_unref(bus);

    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    bool stun_set = false;
    for (const auto& server : options.ice_servers) {
        for (const auto& url : server.urls) {
            if (auto stun = stun_uri(url)) {
                if (!stun_set) g_object_set(webrtc, "stun-server", stun->c_str(), nullptr);
                stun_set = true;
            } else if (auto turn = turn_uri(url, server.username, server.credential)) {
                gboolean added = FALSE;
                g_signal_emit_by_name(webrtc, "add-turn-server", turn->c_str(), &added);
            }
        }
    }

    // IPv4 over UDP only, on the addresses the bind address names, and no port mapping.
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
        NiceAgent* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            // The agent would otherwise ask a router on the network (UPnP IGD) to forward a public
            // port to this computer for every link, and listen for routers on 239.255.255.250:1900.
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
                g_object_set(agent, "upnp", FALSE, nullptr);
            for (const auto& address : local_ipv4_addresses(options.bind_address)) {
                NiceAddress a;
                nice_address_init(&a);
                if (nice_address_set_from_string(&a, address.c_str())) nice_agent_add_local_address(agent, &a);
            }
            g_object_unref(agent);
        }
        g_object_unref(ice);
    }

    auto self = shared_from_this();
    handler_ids.push_back(connect_weak(webrtc, "on-negotiation-needed", on_negotiation_needed, self));
    handler_ids.push_back(connect_weak(webrtc, "on-ice-candidate", on_ice_candidate, self));
    handler_ids.push_back(connect_weak(webrtc, "notify::signaling-state", on_signaling_notify, self));
    handler_ids.push_back(connect_weak(webrtc, "notify::ice-connection-state", on_ice_connection_notify, self));
    handler_ids.push_back(connect_weak(webrtc, "notify::ice-gathering-state", on_gathering_notify, self));
    handler_ids.push_back(connect_weak(webrtc, "notify::connection-state", on_connection_notify, self));
    handler_ids.push_back(connect_weak(webrtc, "on-data-channel", on_data_channel, self));
    handler_ids.push_back(connect_weak(webrtc, "pad-added", on_pad_added, self));
    pipeline_handler = connect_weak(pipeline, "deep-element-added", on_deep_element_added, self);
    close_grace = options.close_grace;

    g_live_pipelines.fetch_add(1);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        shutdown();
        return fail("the WebRTC pipeline would not start");
    }
    return {};
}

namespace {

// Sequence numbers wrap; a is after b when it is less than half the space ahead.
bool after(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

}  // namespace

void PeerLink::Core::note_sent(uint32_t tsn) {
    std::lock_guard lock(delivery_mutex);
    if (!delivery.sent || after(tsn, delivery.highest_sent)) delivery.highest_sent = tsn;
    delivery.sent = true;
    delivery.last_sent = std::chrono::steady_clock::now();
}

void PeerLink::Core::note_ack(uint32_t tsn) {
    std::lock_guard lock(delivery_mutex);
    if (!delivery.acked || after(tsn, delivery.cumulative_ack)) delivery.cumulative_ack = tsn;
    delivery.acked = true;
    delivery.last_ack = std::chrono::steady_clock::now();
}

// Everything sent was acknowledged, and nothing moved for a while since: the stack sends what it
// still holds as soon as an acknowledgement makes room, so nothing is left behind.
bool PeerLink::Core::all_delivered(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(delivery_mutex);
    if (!delivery.sent) return true;
    if (!delivery.acked || after(delivery.highest_sent, delivery.cumulative_ack)) return false;
    return now - std::max(delivery.last_sent, delivery.last_ack) >= kQuietBeforeReset;
}

// Runs on the blocking pool: stopping the pipeline joins the stack's threads.
void PeerLink::Core::shutdown() {
    if (stopped.exchange(true)) return;
    if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
    for (gulong id : handler_ids) g_signal_handler_disconnect(webrtc, id);
    handler_ids.clear();
    if (pipeline_handler) g_signal_handler_disconnect(pipeline, pipeline_handler);
    pipeline_handler = 0;
    std::vector<std::weak_ptr<DataChannel::State>> ended;
    {
        std::lock_guard lock(mutex);
        ended.swap(channels);
    }
    for (auto& weak : ended)
        if (auto state = weak.lock()) state->push_close();
    if (pipeline) g_live_pipelines.fetch_sub(1);
    done.fire();
}

void PeerLink::Core::close_later() {
    if (closing.exchange(true)) return;
    asio::post(runtime->blocking_pool(), [self = shared_from_this()] { self->shutdown(); });
}

// Stopping the pipeline alone tells the other side nothing: its ICE sink stops first, so no close
// of a channel or of the association leaves, and the other side waits for ICE to give up (half a
// minute). So the channels are closed first (each after what it took has left; the other side
// answers with its own end) and the association aborted, and only then is the pipeline stopped.
// A channel's close resets its SCTP stream once the channel's queue is empty, but its last
// message may still be inside the SCTP encoder then, waiting for room in a full send buffer, and
// the reset cuts it off; and a reset that reaches the other side while data is still on its way
// to the channel there makes that side drop the data. So the close waits (until the deadline)
// for the queue to empty, for the pad that feeds the encoder to be idle, and for the other side
// to have acknowledged everything sent; the reset then follows everything the channel took.
Task<void> PeerLink::Core::close_channel(std::shared_ptr<DataChannel::State> state,
                                         std::chrono::steady_clock::time_point until) {
    state->stop_sending();
    g_object_set(state->channel, "buffered-amount-low-threshold", guint64{1}, nullptr);
    for (;;) {
        guint64 buffered = 0;
        g_object_get(state->channel, "buffered-amount", &buffered, nullptr);
        const auto left = until - std::chrono::steady_clock::now();
        if (buffered == 0 || state->close_sent || left <= std::chrono::steady_clock::duration::zero()) break;
        // The low-water signal (now below one byte) wakes the wait; the timer covers one that
        // fired just before it.
        co_await (state->drained.pop() || sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20))));
    }
    gint id = -1;
    g_object_get(state->channel, "id", &id, nullptr);
    GstPad* pad = nullptr;
    {
        std::lock_guard lock(mutex);
        if (sctpenc && id >= 0) {
            // The channel's own source pad: it counts a message out of the queue while pushing it,
            // so idle there means the encoder took the last one.
            if (GstPad* sink = gst_element_get_static_pad(sctpenc, ("sink_" + std::to_string(id)).c_str())) {
                pad = gst_pad_get_peer(sink);
                gst_object_unref(sink);
            }
        }
    }
    if (pad) {
        auto idle = std::make_shared<StopSignal>(runtime->executor());
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_IDLE, on_pad_idle, new SharedSignal(idle),
                          [](gpointer d) { delete static_cast<SharedSignal*>(d); });
        gst_object_unref(pad);
        const auto left = until - std::chrono::steady_clock::now();
        if (!idle->fired() && left > std::chrono::steady_clock::duration::zero()) co_await (idle->wait() || sleep_for(left));
    }
    // A link that is no longer connected acknowledges nothing more.
    GstWebRTCPeerConnectionState link = GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    g_object_get(webrtc, "connection-state", &link, nullptr);
    while (link == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
        const auto now = std::chrono::steady_clock::now();
        if (state->close_sent || now >= until || all_delivered(now)) break;
        const std::chrono::steady_clock::duration pause = std::min<std::chrono::steady_clock::duration>(until - now, kAckPoll);
        co_await sleep_for(pause);
    }
    gst_webrtc_data_channel_close(state->channel);
}

Task<void> PeerLink::Core::wind_down() {
    std::vector<std::shared_ptr<DataChannel::State>> open;
    {
        std::lock_guard lock(mutex);
        for (auto& weak : channels)
            if (auto state = weak.lock()) open.push_back(std::move(state));
    }
    const auto until = std::chrono::steady_clock::now() + close_grace;
    std::vector<std::shared_ptr<DataChannel::State>> closing_now;
    for (auto& state : open) {
        state->stop_sending();
        GstWebRTCDataChannelState ready{};
        g_object_get(state->channel, "ready-state", &ready, nullptr);
        if (state->close_sent || (ready != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN &&
                                  ready != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING))
            continue;
        co_await close_channel(state, until);
        closing_now.push_back(state);
    }
    for (auto& state : closing_now) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        if (!state->ended.fired()) co_await (state->ended.wait() || sleep_for(left));
    }
    auto self = shared_from_this();
    auto abort = [self] { return self->abort_association(); };
    const bool aborted = co_await run_blocking(runtime->blocking_pool(), abort);
    if (aborted) co_await (abort_left.wait() || sleep_for(kAbortLeaveLimit));
}

// Runs on the blocking pool. The SCTP decoder shares the association with the encoder; stopping
// the decoder alone closes the association (its socket lingers 0 s, so that is an ABORT) while
// the encoder, DTLS and ICE still run and carry the ABORT out. False when there was none to end.
bool PeerLink::Core::abort_association() {
    GstElement* dec = nullptr;
    {
        std::lock_guard lock(mutex);
        if (sctpdec) dec = GST_ELEMENT(gst_object_ref(sctpdec));
    }
    if (!dec) return false;
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    GstWebRTCSCTPTransportState state = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
    if (sctp) {
        g_object_get(sctp, "state", &state, nullptr);
        gst_object_unref(sctp);
    }
    const bool connected = state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTED;
    if (connected) gst_element_set_state(dec, GST_STATE_READY);
    gst_object_unref(dec);
    return connected;
}

// ---- DataChannel ----

DataChannel::DataChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const { return state_->label; }

namespace {

// Hands one message to the channel as it is.
Result<void> hand_over(DataChannel::State& state, const std::string& bytes, bool binary) {
    GstWebRTCDataChannelState ready{};
    g_object_get(state.channel, "ready-state", &ready, nullptr);
    if (ready != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return fail("the channel is not open");
    GError* error = nullptr;
    gboolean sent = FALSE;
    if (binary) {
        GBytes* data = g_bytes_new(bytes.data(), bytes.size());
        sent = gst_webrtc_data_channel_send_data_full(state.channel, data, &error);
        g_bytes_unref(data);
    } else {
        sent = gst_webrtc_data_channel_send_string_full(state.channel, bytes.c_str(), &error);
    }
    if (!sent) {
        std::string text = gerror_text(error, "the channel did not take it");
        if (error) g_error_free(error);
        return fail("the message could not be sent: " + text);
    }
    return {};
}

// Waits while much is buffered, then hands one message to the channel.
Task<Result<void>> channel_send(std::shared_ptr<DataChannel::State> state, std::string bytes, bool binary) {
    for (;;) {
        if (state->close_sent || state->closing) co_return fail("the channel is closed");
        guint64 buffered = 0;
        g_object_get(state->channel, "buffered-amount", &buffered, nullptr);
        if (buffered <= kSendHighWater) break;
        // The low-water signal wakes the wait; the timer covers one that fired just before it.
        co_await (state->drained.pop() || sleep_for(std::chrono::milliseconds(20)));
    }
    co_return hand_over(*state, bytes, binary);
}

}  // namespace

Task<Result<void>> DataChannel::send(std::string bytes) { return channel_send(state_, std::move(bytes), true); }

Task<Result<void>> DataChannel::send_text(std::string text) { return channel_send(state_, std::move(text), false); }

Task<Result<void>> DataChannel::send_last(std::string bytes) {
    auto state = state_;
    if (state->close_sent || state->closing) co_return fail("the channel is closed");
    state->stop_sending();
    co_return hand_over(*state, bytes, true);
}

Task<std::optional<DataChannelEvent>> DataChannel::next_event() {
    auto state = state_;
    co_return co_await state->events.pop();
}

namespace {

// The link stays while one of its channels closes.
Task<void> close_channel_of(std::shared_ptr<PeerLink::Core> core, std::shared_ptr<DataChannel::State> state,
                            std::chrono::steady_clock::time_point until) {
    co_await core->close_channel(std::move(state), until);
}

}  // namespace

void DataChannel::close() {
    state_->stop_sending();
    auto core = state_->core.lock();
    if (!core || core->stopped) {
        gst_webrtc_data_channel_close(state_->channel);
        return;
    }
    const auto until = std::chrono::steady_clock::now() + core->close_grace;
    asio::co_spawn(core->strand, close_channel_of(core, state_, until), asio::detached);
}

Task<bool> DataChannel::closed_within(std::chrono::milliseconds limit) {
    auto state = state_;
    if (!state->ended.fired()) co_await (state->ended.wait() || sleep_for(limit));
    co_return state->ended.fired();
}

// ---- SessionDescription ----

struct SessionDescription::Impl {
    ~Impl() {
        if (desc) gst_webrtc_session_description_free(desc);
    }
    SdpKind kind = SdpKind::offer;
    GstWebRTCSessionDescription* desc = nullptr;
    std::vector<std::string> fingerprints;
};

SessionDescription::SessionDescription(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SessionDescription::~SessionDescription() = default;
SessionDescription::SessionDescription(SessionDescription&&) noexcept = default;
SessionDescription& SessionDescription::operator=(SessionDescription&&) noexcept = default;
SdpKind SessionDescription::kind() const { return impl_->kind; }

namespace {

Result<SessionDescription> read_description(SdpKind kind, std::string_view sdp) {
    ensure_gst();
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(std::string(sdp).c_str(), &message) != GST_SDP_OK || !message) {
        if (message) gst_sdp_message_free(message);
        return fail("the description's text could not be parsed");
    }
    auto impl = std::make_unique<SessionDescription::Impl>();
    impl->kind = kind;
    impl->desc = gst_webrtc_session_description_new(
        kind == SdpKind::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    impl->fingerprints = sdp_sha256_fingerprints(sdp);
    return SessionDescription(std::move(impl));
}

}  // namespace

Result<SessionDescription> parse_session_description(SdpKind kind, std::string_view sdp) {
    auto missing = sdp_missing_parts(sdp);
    if (!missing.empty()) return fail(sdp_missing_sentence(missing));
    return read_description(kind, sdp);
}

// ---- PeerLink ----

Task<Result<std::shared_ptr<PeerLink>>> PeerLink::create(Runtime& runtime, PeerLinkOptions options,
                                                         std::weak_ptr<PeerEventHandler> handler) {
    auto core = std::make_shared<Core>(runtime, std::move(handler));
    // The first link loads GStreamer's plugin registry, which may scan every plugin for seconds:
    // that belongs on the blocking pool with the pipeline, not on a runtime worker.
    auto build = [&core, &options] {
        ensure_gst();
        return core->build(options);
    };
    auto built = co_await run_blocking(runtime.blocking_pool(), build);
    if (!built) {
        core->closing = true;
        co_return fail(built.error());
    }
    co_return std::make_shared<PeerLink>(core);
}

PeerLink::PeerLink(std::shared_ptr<Core> core) : core_(std::move(core)) {}

PeerLink::~PeerLink() { core_->close_later(); }

Task<Result<void>> PeerLink::set_remote_description(SessionDescription description) {
    auto core = core_;
    if (core->closing) co_return fail("the connection is closed");
    {
        std::lock_guard lock(core->mutex);
        core->fingerprints = description.impl().fingerprints;
    }
    GstWebRTCSessionDescription* desc = description.impl().desc;
    auto emit = [core, desc](GstPromise* p) { g_signal_emit_by_name(core->webrtc, "set-remote-description", desc, p); };
    auto outcome = co_await await_promise(emit);
    if (auto error = reply_error(outcome, "the WebRTC stack did not take the description")) co_return fail(*error);
    core->cache_dtls_transport();
    co_return Result<void>{};
}

namespace {

Task<Result<std::string>> create_description(std::shared_ptr<PeerLink::Core> core, const char* signal,
                                             const char* field) {
    if (core->closing) co_return fail("the connection is closed");
    auto emit = [core, signal](GstPromise* p) {
        g_signal_emit_by_name(core->webrtc, signal, static_cast<GstStructure*>(nullptr), p);
    };
    auto outcome = co_await await_promise(emit);
    if (auto error = reply_error(outcome, "the WebRTC stack did not answer")) co_return fail(*error);
    GstWebRTCSessionDescription* desc = nullptr;
    if (outcome.reply) gst_structure_get(outcome.reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (!desc) co_return fail("the WebRTC stack produced no description");
    std::string text = sdp_text(desc);
    gst_webrtc_session_description_free(desc);
    co_return text;
}

}  // namespace

Task<Result<std::string>> PeerLink::create_answer() { return create_description(core_, "create-answer", "answer"); }

Task<Result<std::string>> PeerLink::create_offer() { return create_description(core_, "create-offer", "offer"); }

Task<Result<void>> PeerLink::set_local_description(SdpKind kind, std::string sdp) {
    auto core = core_;
    if (core->closing) co_return fail("the connection is closed");
    auto description = read_description(kind, sdp);
    if (!description) co_return fail(description.error());
    GstWebRTCSessionDescription* desc = description->impl().desc;
    auto emit = [core, desc](GstPromise* p) { g_signal_emit_by_name(core->webrtc, "set-local-description", desc, p); };
    auto outcome = co_await await_promise(emit);
    if (auto error = reply_error(outcome, "the WebRTC stack did not take the description")) co_return fail(*error);
    core->cache_dtls_transport();
    co_return Result<void>{};
}

std::optional<std::string> PeerLink::local_description() const {
    if (core_->stopped) return std::nullopt;
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(core_->webrtc, "local-description", &desc, nullptr);
    if (!desc) return std::nullopt;
    std::string text = sdp_text(desc);
    gst_webrtc_session_description_free(desc);
    if (text.empty()) return std::nullopt;
    return text;
}

std::shared_ptr<DataChannel> PeerLink::create_data_channel(const std::string& label) {
    if (core_->closing) return nullptr;
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), static_cast<GstStructure*>(nullptr),
                          &channel);
    if (!channel) return nullptr;
    return std::make_shared<DataChannel>(core_->wrap_channel(channel));
}

Task<void> PeerLink::close() {
    auto core = core_;
    if (!core->closing.exchange(true)) {
        if (!core->stopped) {
            // A close cut short (its task cancelled) still stops the pipeline below.
            try {
                co_await core->wind_down();
            } catch (const boost::system::system_error&) {
            }
        }
        auto stop = [&core] { core->shutdown(); };
        co_await run_blocking(core->runtime->blocking_pool(), stop);
    } else {
        co_await core->done.wait();
    }
}

bool PeerLink::closed() const { return core_->closing; }

size_t PeerLink::live_pipelines() { return g_live_pipelines.load(); }

}  // namespace velmora
