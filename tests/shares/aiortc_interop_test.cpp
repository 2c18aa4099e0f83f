// An independent WebRTC implementation (Debian's python3-aiortc) as the consumer: it opens "fs"
// against this computer's answer and passes whole binary messages both ways; and against the
// folder share itself, a session the host ends (a revoke with many reads in flight, a refusal, a
// malformed frame) reaches the consumer at once, the revoke's notice ahead of the replies still to
// go, and its channel closes at both ends.
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "shares/rtc_offer.hpp"
#include "shares/share_fixture.hpp"
#include "shares/share_offer.hpp"
#include "support/aiortc_peer.hpp"
#include "support/private_network.hpp"
#include "support/run_task.hpp"
#include "support/script_child.hpp"
#include "test_paths.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::run_task;
using testing::ScriptChild;
using testing::hex_of;

struct HostHandler : PeerEventHandler {
    explicit HostHandler(Runtime& rt) : gathered(std::make_shared<StopSignal>(rt.executor())), channels(rt.executor()) {}
    void on_ice_gathering_state(IceGatheringState state) override {
        if (state == IceGatheringState::complete) gathered->fire();
    }
    void on_data_channel(std::shared_ptr<DataChannel> channel) override { channels.push(std::move(channel)); }
    std::shared_ptr<StopSignal> gathered;
    AsyncQueue<std::shared_ptr<DataChannel>> channels;
};

struct Served {
    std::string label;
    std::string request;
    std::string send_error;
};

// Waits for the consumer's channel and its first message, then answers it.
Task<Served> serve_one(std::shared_ptr<HostHandler> handler, std::string reply) {
    Served out;
    auto channel = co_await (handler->channels.pop() || sleep_for(20s));
    if (channel.index() != 0 || !std::get<0>(channel)) co_return out;
    auto dc = *std::get<0>(channel);
    out.label = dc->label();
    for (;;) {
        auto event = co_await (dc->next_event() || sleep_for(20s));
        if (event.index() != 0 || !std::get<0>(event)) break;
        auto& e = *std::get<0>(event);
        if (e.kind == DataChannelEvent::Kind::close) break;
        if (e.kind != DataChannelEvent::Kind::message) continue;
        out.request = e.data;
        auto sent = co_await dc->send(reply);
        if (!sent) out.send_error = sent.error();
        break;
    }
    co_return out;
}

Task<tl::expected<RtcOfferAnswer, RtcOfferError>> answer(Runtime& rt, std::string offer, std::shared_ptr<HostHandler> h) {
    co_return co_await rtc_offer_answer(rt, std::move(offer), false, h, h->gathered);
}

TEST(PeerLinkInterop, AiortcConsumerOpensFsAndPassesWholeMessages) {
    VELMORA_IN_PRIVATE_NETWORK();
    // A request as the share's consumer frames one: id 7, kind 7, a two-byte payload.
    const std::string request("\x00\x00\x00\x07\x07\x00\x00\x00\x02{}", 11);
    std::mt19937 gen(7);
    std::string reply(61449, '\0');
    for (auto& c : reply) c = static_cast<char>(gen());

    ScriptChild script({"/usr/bin/python3", VELMORA_SUPPORT_DIR "/aiortc_consumer.py", hex_of(request), "1"});
    Json offer = script.read_line(30s);
    ASSERT_TRUE(offer.is_object() && offer.contains("offer")) << offer.dump();

    Runtime rt(2, 2);
    auto handler = std::make_shared<HostHandler>(rt);
    auto answered = run_task(rt, answer(rt, offer["offer"].get<std::string>(), handler));
    ASSERT_TRUE(answered) << answered.error().message;
    script.write_line(Json{{"answer", answered->sdp}}.dump());

    auto served = run_task(rt, serve_one(handler, reply));
    EXPECT_EQ(served.label, "fs");
    EXPECT_TRUE(served.request == request) << hex_of(served.request);
    EXPECT_EQ(served.send_error, "");
    Json got = script.read_line(20s);
    ASSERT_TRUE(got.is_object() && got.contains("message")) << got.dump();
    EXPECT_TRUE(got["message"].get<std::string>() == hex_of(reply));
    EXPECT_EQ(script.read_line(20s), Json({{"done", true}}));
    run_task(rt, answered->link->close());
}


// What the consumer must see of an end the host makes: the whole close, well before ICE would
// give up (half a minute).
constexpr auto kClosedWithin = 5s;
constexpr uint32_t kReads = 60;
constexpr uint32_t kReadLength = 61440;

using Event = testing::AiortcPeer::Event;
using Mode = testing::ScriptedApprover::Mode;

// A frame from the first bytes the consumer reported of it: id, kind and as much payload as came.
struct SeenFrame {
    uint32_t id = 0;
    FsrpcKind kind{};
    std::string payload;
};
std::optional<SeenFrame> frame_of(const Event& e) {
    if (e.kind != Event::Kind::binary || e.head.size() < 9) return std::nullopt;
    auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(e.head[at + i]);
        return v;
    };
    return SeenFrame{be32(0), static_cast<FsrpcKind>(static_cast<unsigned char>(e.head[4])), e.head.substr(9)};
}

class AiortcShare : public ::testing::Test {
protected:
    AiortcShare() {
        std::filesystem::create_directories(dir.path() / "share");
        root_ = std::filesystem::canonical(dir.path() / "share");
        std::ofstream(root_ / "big.bin", std::ios::binary) << std::string(size_t{kReads} * kReadLength, 'x');
        testing::store_offered_share(*store, root_, false);
    }
    ~AiortcShare() override {
        shares->stop(5s);
        testing::eventually([] { return PeerLink::live_pipelines() == 0; });
    }

    // The consumer's offer through the cloud's path, and the answer handed back to it.
    void connect(testing::AiortcPeer& consumer, const char* offer_id) {
        const std::string sdp = consumer.offer(30s);
        ASSERT_FALSE(sdp.empty()) << consumer.failure;
        FsOffer offer;
        offer.id = *parse_uuid(offer_id);
        offer.share = *parse_uuid(testing::kShareId);
        offer.sdp = sdp;
        offer.consumer = "Laptop";
        ShareOfferOptions options;
        options.use_default_stun = false;
        const DeviceToServer reply = run_task(runtime, share_fs_offer(shares, std::move(offer), options));
        const auto* answer = std::get_if<FsAnswer>(&reply);
        ASSERT_NE(answer, nullptr) << device_message_to_text(reply);
        consumer.answer(answer->sdp);
    }

    // Events up to the first one the predicate takes; that one (or a `none` after 30 s of nothing).
    static Event until(testing::AiortcPeer& consumer, const std::function<bool(const Event&)>& wanted) {
        for (;;) {
            Event e = consumer.next(30s);
            if (e.kind == Event::Kind::none || e.kind == Event::Kind::failed || wanted(e)) return e;
        }
    }
    static bool granted(const Event& e) {
        auto f = frame_of(e);
        return f && f->kind == FsrpcKind::Grant && f->payload.find("\"granted\":true") != std::string::npos;
    }

    testing::TempDir dir;
    std::filesystem::path root_;
    Runtime runtime{2, 2};
    std::shared_ptr<Store> store = std::make_shared<Store>(runtime.executor(), StoreArea{}, StoreArea{});
    testing::ScriptedApprover approver{runtime.executor()};
    std::shared_ptr<Shares> shares = std::make_shared<Shares>(runtime, *store, [](Json) {}, approver.asker());
};

TEST_F(AiortcShare, ARevokeWithSixtyReadsInFlightIsHeardAheadOfTheirRepliesAndClosesTheChannel) {
    VELMORA_IN_PRIVATE_NETWORK();
    testing::AiortcPeer consumer("fs");
    ASSERT_NO_FATAL_FAILURE(connect(consumer, "7a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c91"));
    ASSERT_TRUE(granted(until(consumer, granted))) << "no grant reached the consumer";

    std::vector<std::string> reads;
    for (uint32_t i = 0; i < kReads; ++i) {
        const Json read{{"path", "big.bin"}, {"offset", uint64_t{i} * kReadLength}, {"len", kReadLength}};
        reads.push_back(rpc_frame_encode(rpc_frame_new(i + 1, FsrpcKind::Read, read)));
    }
    consumer.send(reads);
    auto is_data = [](const Event& e) {
        auto f = frame_of(e);
        return f && f->kind == FsrpcKind::Data;
    };
    ASSERT_TRUE(is_data(until(consumer, is_data))) << "no reply came";

    // Withdrawn while the rest of the replies are on their way.
    const auto revoked = std::chrono::steady_clock::now();
    share_revoke(*shares, testing::kShareId, "stopped on the computer");
    int replies_before = 1, replies_after = 0;
    std::optional<SeenFrame> notice;
    Event e;
    for (e = consumer.next(30s); e.kind == Event::Kind::binary; e = consumer.next(30s)) {
        auto f = frame_of(e);
        ASSERT_TRUE(f);
        if (f->kind == FsrpcKind::Notice) notice = f;
        else if (f->kind == FsrpcKind::Data) ++(notice ? replies_after : replies_before);
    }
    ASSERT_EQ(e.kind, Event::Kind::closed) << e.text;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(e.at - revoked);
    std::printf("the channel closed %lld ms after the revoke, %d replies ahead of the notice\n",
                static_cast<long long>(took.count()), replies_before);
    ASSERT_TRUE(notice) << "the notice never came";
    EXPECT_EQ(notice->id, 0u);
    EXPECT_EQ(notice->payload, R"({"reason":"stopped on the computer"})");
    EXPECT_EQ(replies_after, 0) << "a reply went after the notice";
    EXPECT_LT(replies_before, static_cast<int>(kReads)) << "the notice waited for every reply";
    EXPECT_GE(took.count(), 0);
    EXPECT_LT(took, kClosedWithin);
    EXPECT_TRUE(testing::eventually([&] { return shares->sessions.with([](const ShareSessionList& l) { return l.empty(); }); }));
}

TEST_F(AiortcShare, ASessionTheHostEndsClosesTheConsumersChannelAtOnce) {
    VELMORA_IN_PRIVATE_NETWORK();
    struct Case {
        const char* name;
        const char* offer_id;
        Mode person;
        std::vector<std::string> sent;  // what the consumer sends once its channel is open
        const char* last_code;                  // the code of the Error frame just before the close, if any
    };
    for (const Case& c : std::vector<Case>{
             {"refused", "7a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c92", Mode::refuse, {}, "not_approved"},
             {"a frame ended early", "7a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c93", Mode::approve, {std::string(8, '\x01')}, nullptr},
         }) {
        SCOPED_TRACE(c.name);
        approver.set(c.person);
        testing::AiortcPeer consumer("fs");
        ASSERT_NO_FATAL_FAILURE(connect(consumer, c.offer_id));
        Event e = until(consumer, [](const Event& x) { return x.kind == Event::Kind::open; });
        ASSERT_EQ(e.kind, Event::Kind::open) << e.text;
        // The host's end: the refusal as it reaches the consumer, or the frame as it leaves it.
        auto ended = std::chrono::steady_clock::now();
        if (!c.sent.empty()) consumer.send(c.sent);
        std::optional<SeenFrame> last_error;
        for (e = consumer.next(30s); e.kind == Event::Kind::binary; e = consumer.next(30s)) {
            auto f = frame_of(e);
            ASSERT_TRUE(f);
            if (f->kind == FsrpcKind::Error) {
                last_error = f;
                ended = e.at;
            }
        }
        ASSERT_EQ(e.kind, Event::Kind::closed) << e.text;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(e.at - ended);
        std::printf("%s: the channel closed %lld ms after the end\n", c.name, static_cast<long long>(took.count()));
        EXPECT_GE(took.count(), 0);
        EXPECT_LT(took, kClosedWithin);
        if (c.last_code) {
            ASSERT_TRUE(last_error);
            EXPECT_EQ(last_error->id, 0u);
            EXPECT_NE(last_error->payload.find(std::string("\"code\":\"") + c.last_code + "\""), std::string::npos)
                << last_error->payload;
        }
    }
}

}  // namespace
}  // namespace velmora
