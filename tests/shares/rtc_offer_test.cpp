#include "shares/rtc_offer.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "support/private_network.hpp"
#include "support/run_task.hpp"
#include "support/share_consumer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::run_task;
using testing::ShareConsumer;

// The host's side of a connection as a share session would hold it: the gathering waiter, the
// channels the peer opened, and whether the connection dropped.
struct HostHandler : PeerEventHandler {
    explicit HostHandler(Runtime& rt) : gathered(std::make_shared<StopSignal>(rt.executor())), channels(rt.executor()) {}
    void on_ice_gathering_state(IceGatheringState state) override {
        if (state == IceGatheringState::complete) gathered->fire();
    }
    void on_connection_state(PeerConnectionState state) override {
        if (state == PeerConnectionState::failed || state == PeerConnectionState::closed) dropped = true;
    }
    void on_data_channel(std::shared_ptr<DataChannel> channel) override { channels.push(std::move(channel)); }

    std::shared_ptr<StopSignal> gathered;
    AsyncQueue<std::shared_ptr<DataChannel>> channels;
    std::atomic<bool> dropped{false};
};

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

template <class T>
Task<std::optional<T>> within(Task<std::optional<T>> task, std::chrono::milliseconds limit) {
    auto outcome = co_await (std::move(task) || sleep_for(limit));
    if (outcome.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(outcome));
}

Task<std::shared_ptr<ShareConsumer>> start_consumer(Runtime& rt) {
    ShareConsumer::Options options;
    auto consumer = co_await ShareConsumer::start(rt, options);
    if (!consumer) throw std::runtime_error(consumer.error());
    co_return *consumer;
}

struct Exchange {
    std::string label;
    bool consumer_opened = false;
    bool host_saw_open_first = false;
    std::vector<std::string> host_got;
    std::vector<std::string> consumer_got;
};

// The consumer opens "fs" against rtc_offer_answer's link and sends its messages the moment the
// channel is open; the host answers each with its own.
Task<Exchange> exchange(Runtime& rt, std::vector<std::string> to_host, std::vector<std::string> to_consumer) {
    Exchange out;
    auto consumer = co_await start_consumer(rt);
    auto handler = std::make_shared<HostHandler>(rt);
    auto answered = co_await rtc_offer_answer(rt, consumer->offer(), false, handler, handler->gathered);
    if (!answered) throw std::runtime_error(answered.error().message);
    auto accepted = co_await consumer->accept(answered->sdp);
    if (!accepted) throw std::runtime_error(accepted.error());
    out.consumer_opened = co_await consumer->opened(10s);
    if (out.consumer_opened)
        for (auto& m : to_host) co_await consumer->send(m);
    auto channel = co_await within(handler->channels.pop(), 10s);
    if (channel && *channel) {
        out.label = (*channel)->label();
        bool first = true;
        while (out.host_got.size() < to_host.size()) {
            auto event = co_await within((*channel)->next_event(), 10s);
            if (first && event) out.host_saw_open_first = event->kind == DataChannelEvent::Kind::open;
            first = false;
            if (!event || event->kind == DataChannelEvent::Kind::close) break;
            if (event->kind == DataChannelEvent::Kind::message) out.host_got.push_back(event->data);
        }
        for (auto& m : to_consumer) co_await (*channel)->send(m);
        while (out.consumer_got.size() < to_consumer.size()) {
            auto got = co_await consumer->receive(10s);
            if (!got) break;
            out.consumer_got.push_back(*got);
        }
    }
    co_await consumer->close();
    co_await answered->link->close();
    co_return out;
}

TEST(PeerLink, TwoPeersOpenFsAndPassWholeMessagesBothWays) {
    VELMORA_IN_PRIVATE_NETWORK();
    Runtime rt(2, 2);
    // A full frame (65536 bytes), a full Read reply, a tiny one, and a burst behind them that
    // has to wait for the channel to drain.
    std::vector<std::string> to_host{random_bytes(65536, 1), random_bytes(61449, 2), random_bytes(1, 3)};
    std::vector<std::string> to_consumer{random_bytes(61449, 4), random_bytes(65536, 5)};
    for (unsigned i = 0; i < 40; ++i) to_consumer.push_back(random_bytes(65536, 100 + i));
    auto got = run_task(rt, exchange(rt, to_host, to_consumer));
    EXPECT_TRUE(got.consumer_opened);
    EXPECT_EQ(got.label, "fs");
    // The channel arrives open on this side; its stream still starts with "open".
    EXPECT_TRUE(got.host_saw_open_first);
    ASSERT_EQ(got.host_got.size(), to_host.size());
    for (size_t i = 0; i < to_host.size(); ++i) EXPECT_TRUE(got.host_got[i] == to_host[i]) << "message " << i;
    ASSERT_EQ(got.consumer_got.size(), to_consumer.size());
    for (size_t i = 0; i < to_consumer.size(); ++i) EXPECT_TRUE(got.consumer_got[i] == to_consumer[i]) << "message " << i;
    EXPECT_EQ(PeerLink::live_pipelines(), 0u);
}

Task<tl::expected<RtcOfferAnswer, RtcOfferError>> answer_text(Runtime& rt, std::string offer) {
    auto handler = std::make_shared<HostHandler>(rt);
    co_return co_await rtc_offer_answer(rt, std::move(offer), false, handler, handler->gathered);
}

std::string without_lines(std::string sdp, std::string_view marker) {
    std::string out;
    size_t start = 0;
    while (start < sdp.size()) {
        size_t end = sdp.find('\n', start);
        end = end == std::string::npos ? sdp.size() : end + 1;
        std::string line = sdp.substr(start, end - start);
        if (line.find(marker) == std::string::npos) out += line;
        start = end;
    }
    return out;
}

// How many pipelines this process has made, the one made here to count included: GStreamer names
// a pipeline given no name "pipeline" and the number of those made before it.
int pipelines_made() {
    gst_init(nullptr, nullptr);
    GstElement* probe = gst_pipeline_new(nullptr);
    gchar* name = gst_object_get_name(GST_OBJECT(probe));
    const std::string text = name ? name : "";
    g_free(name);
    gst_object_unref(probe);
    if (!text.starts_with("pipeline")) throw std::runtime_error("GStreamer named a pipeline " + text);
    return std::stoi(text.substr(8)) + 1;
}

TEST(PeerLink, OffersThatCannotBeReadGetBadOfferWithoutAPipelineMade) {
    VELMORA_IN_PRIVATE_NETWORK();
    Runtime rt(2, 2);
    auto consumer = run_task(rt, start_consumer(rt));
    struct Case {
        std::string offer;
        std::string message;
    };
    for (const auto& [offer, message] : std::initializer_list<Case>{
             {"hello",
              "the offer could not be read: it lacks v=0, a data channel, ice-ufrag, ice-pwd, a sha-256 fingerprint "
              "and a valid setup"},
             {without_lines(consumer->offer(), "a=fingerprint:"),
              "the offer could not be read: it lacks a sha-256 fingerprint"},
             {without_lines(consumer->offer(), "a=ice-pwd:"), "the offer could not be read: it lacks ice-pwd"},
         }) {
        const size_t live = PeerLink::live_pipelines();
        const int made = pipelines_made();
        auto answered = run_task(rt, answer_text(rt, offer));
        ASSERT_FALSE(answered) << offer;
        EXPECT_EQ(answered.error().code, "bad_offer");
        EXPECT_EQ(answered.error().message, message);
        EXPECT_EQ(pipelines_made(), made + 1) << "only the count's own: " << offer;
        EXPECT_EQ(PeerLink::live_pipelines(), live) << offer;
    }
    run_task(rt, consumer->close());
}

// The offer names a certificate other than the one the consumer presents.
std::string tampered(std::string offer) {
    size_t at = offer.find("a=fingerprint:sha-256 ");
    if (at == std::string::npos) throw std::runtime_error("the offer has no sha-256 fingerprint");
    char& digit = offer[at + 22];
    digit = digit == '0' ? '1' : '0';
    return offer;
}

struct CutOff {
    bool host_dropped = false;
    bool host_got_channel = false;
    bool consumer_got_reply = false;
};

Task<CutOff> tampered_exchange(Runtime& rt) {
    CutOff out;
    auto consumer = co_await start_consumer(rt);
    auto handler = std::make_shared<HostHandler>(rt);
    auto answered = co_await rtc_offer_answer(rt, tampered(consumer->offer()), false, handler, handler->gathered);
    if (!answered) throw std::runtime_error(answered.error().message);
    co_await consumer->accept(answered->sdp);
    std::string request = "a request";
    bool opened = co_await consumer->opened(2s);
    if (opened) co_await consumer->send(request);
    for (int i = 0; i < 100 && !handler->dropped; ++i) co_await sleep_for(100ms);
    out.host_dropped = handler->dropped;
    auto channel = co_await within(handler->channels.pop(), 500ms);
    out.host_got_channel = channel.has_value();
    out.consumer_got_reply = (co_await consumer->receive(500ms)).has_value();
    co_await consumer->close();
    co_await answered->link->close();
    co_return out;
}

TEST(PeerLink, TamperedFingerprintIsCutOffBeforeAnyReply) {
    VELMORA_IN_PRIVATE_NETWORK();
    Runtime rt(2, 2);
    auto got = run_task(rt, tampered_exchange(rt));
    EXPECT_TRUE(got.host_dropped);
    EXPECT_FALSE(got.host_got_channel);
    EXPECT_FALSE(got.consumer_got_reply);
}

struct Timed {
    tl::expected<RtcOfferAnswer, RtcOfferError> answer;
    std::chrono::steady_clock::duration took;
};

Task<Timed> timed_answer(Runtime& rt, std::string offer, bool stun, RtcOfferOptions options) {
    auto handler = std::make_shared<HostHandler>(rt);
    auto start = std::chrono::steady_clock::now();
    auto answer = co_await rtc_offer_answer(rt, std::move(offer), stun, handler, handler->gathered, options);
    co_return Timed{std::move(answer), std::chrono::steady_clock::now() - start};
}

std::vector<std::string> candidate_lines(const std::string& sdp) {
    std::vector<std::string> out;
    size_t start = 0;
    while ((start = sdp.find("a=candidate:", start)) != std::string::npos) {
        size_t end = sdp.find_first_of("\r\n", start);
        out.push_back(sdp.substr(start, end - start));
        start = end;
    }
    return out;
}

void expect_ipv4_udp_host_candidates(const std::string& sdp) {
    auto candidates = candidate_lines(sdp);
    EXPECT_FALSE(candidates.empty()) << sdp;
    bool first = false, second = false;
    for (const auto& c : candidates) {
        EXPECT_NE(c.find(" UDP "), std::string::npos) << c;
        EXPECT_EQ(c.find("127.0.0.1"), std::string::npos) << c;
        EXPECT_EQ(c.find("fe80"), std::string::npos) << c;
        first = first || c.find("198.18.0.1") != std::string::npos;
        second = second || c.find("198.18.0.2") != std::string::npos;
    }
    EXPECT_TRUE(first && second) << sdp;
}

TEST(PeerLink, WithoutStunTheAnswerDoesNotWaitForTheBound) {
    VELMORA_IN_PRIVATE_NETWORK();
    Runtime rt(2, 2);
    auto consumer = run_task(rt, start_consumer(rt));
    auto got = run_task(rt, timed_answer(rt, consumer->offer(), false, {}));
    ASSERT_TRUE(got.answer) << got.answer.error().message;
    // Gathering host candidates ends the wait; the bound is six seconds.
    EXPECT_LT(got.took, 4s);
    expect_ipv4_udp_host_candidates(got.answer->sdp);
    run_task(rt, got.answer->link->close());
    run_task(rt, consumer->close());
}

// On the private network's far end: a STUN request to 127.0.0.1 from the agent's sockets (bound to
// the veth addresses) is not delivered there.
constexpr const char* kBlackHoleAddress = "198.18.0.2";

// A STUN server that takes every request and never answers.
class BlackHoleStun {
public:
    BlackHoleStun() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kDefaultStunPort);
        inet_pton(AF_INET, kBlackHoleAddress, &at.sin_addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            throw std::runtime_error("cannot bind the silent STUN server");
        thread_ = std::thread([this] {
            char buffer[2048];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) > 0 && recv(fd_, buffer, sizeof buffer, 0) > 0) ++requests_;
            }
        });
    }
    ~BlackHoleStun() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int requests() const { return requests_; }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// The ICE agent gives up on a silent STUN server by itself (after about two seconds); the answer
// leaves then, with the host candidates, never later than the bound.
TEST(PeerLink, SilentStunServerDoesNotHoldTheAnswerPastTheBound) {
    VELMORA_IN_PRIVATE_NETWORK();
    BlackHoleStun stun;
    Runtime rt(2, 2);
    auto consumer = run_task(rt, start_consumer(rt));
    RtcOfferOptions options;
    options.stun_host = kBlackHoleAddress;
    auto got = run_task(rt, timed_answer(rt, consumer->offer(), true, options));
    ASSERT_TRUE(got.answer) << got.answer.error().message;
    EXPECT_GT(stun.requests(), 0);
    EXPECT_LT(got.took, 9s);
    expect_ipv4_udp_host_candidates(got.answer->sdp);
    run_task(rt, got.answer->link->close());
    run_task(rt, consumer->close());
}

Task<Timed> answer_without_completion(Runtime& rt, std::string offer) {
    auto handler = std::make_shared<HostHandler>(rt);
    // A waiter nobody signals: the gathering never reports completion.
    auto never = std::make_shared<StopSignal>(rt.executor());
    auto start = std::chrono::steady_clock::now();
    auto answer = co_await rtc_offer_answer(rt, std::move(offer), false, handler, never);
    co_return Timed{std::move(answer), std::chrono::steady_clock::now() - start};
}

TEST(PeerLink, GatheringThatNeverCompletesIsAnsweredAtTheSixSecondBound) {
    VELMORA_IN_PRIVATE_NETWORK();
    Runtime rt(2, 2);
    auto consumer = run_task(rt, start_consumer(rt));
    auto got = run_task(rt, answer_without_completion(rt, consumer->offer()));
    ASSERT_TRUE(got.answer) << got.answer.error().message;
    EXPECT_GE(got.took, 5900ms);
    EXPECT_LT(got.took, 9s);
    expect_ipv4_udp_host_candidates(got.answer->sdp);
    run_task(rt, got.answer->link->close());
    run_task(rt, consumer->close());
}

Task<bool> open_without_handler(Runtime& rt) {
    auto consumer = co_await start_consumer(rt);
    auto handler = std::make_shared<HostHandler>(rt);
    auto answered = co_await rtc_offer_answer(rt, consumer->offer(), false, handler, handler->gathered);
    if (!answered) throw std::runtime_error(answered.error().message);
    // The link holds its handler weakly: what happens after the owner let it go reaches nobody.
    handler.reset();
    co_await consumer->accept(answered->sdp);
    bool opened = co_await consumer->opened(10s);
    co_await consumer->close();
    co_await answered->link->close();
    co_return opened;
}

TEST(PeerLink, EventsAfterTheHandlerWentReachNobody) {
    VELMORA_IN_PRIVATE_NETWORK();
    Runtime rt(2, 2);
    EXPECT_TRUE(run_task(rt, open_without_handler(rt)));
    EXPECT_EQ(PeerLink::live_pipelines(), 0u);
}

// The local ports of this process's own UDP sockets: its descriptors' socket inodes looked up in
// the kernel's UDP tables of its network namespace.
std::multiset<int> udp_ports_of_this_process() {
    std::set<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:[") && target.ends_with("]")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::multiset<int> ports;
    for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (!inodes.contains(inode)) continue;
            ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

struct LinkSockets {
    bool opened = false;
    std::multiset<int> ports;  // while both ends were connected
};

Task<LinkSockets> sockets_of_a_link(Runtime& rt) {
    LinkSockets out;
    auto consumer = co_await start_consumer(rt);
    auto handler = std::make_shared<HostHandler>(rt);
    auto answered = co_await rtc_offer_answer(rt, consumer->offer(), false, handler, handler->gathered);
    if (!answered) throw std::runtime_error(answered.error().message);
    co_await consumer->accept(answered->sdp);
    out.opened = co_await consumer->opened(10s);
    out.ports = udp_ports_of_this_process();
    co_await consumer->close();
    co_await answered->link->close();
    co_return out;
}

// A link never asks a router to forward a port here: no UPnP client, so nothing listens for
// routers on the SSDP port 1900.
TEST(PeerLink, ALinkOpensNoPortMappingSocket) {
    VELMORA_IN_PRIVATE_NETWORK();
    Runtime rt(2, 2);
    auto got = run_task(rt, sockets_of_a_link(rt));
    ASSERT_TRUE(got.opened);
    EXPECT_FALSE(got.ports.empty()) << "the links' own sockets are seen";
    EXPECT_EQ(got.ports.count(1900), 0u);
}

TEST(PeerLink, IceServersAreTheBuiltInStunServerOrNone) {
    EXPECT_TRUE(rtc_ice_servers(false, kDefaultStunHost).empty());
    auto servers = rtc_ice_servers(true, "stun.example.net");
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:stun.example.net:19302"});
    EXPECT_EQ(servers[0].username, "");
    EXPECT_EQ(servers[0].credential, "");
}

}  // namespace
}  // namespace velmora
