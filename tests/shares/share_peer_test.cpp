// A share served over a real peer link, inside the test's own private network: the cloud's offer
// answered by share_fs_offer, a test consumer opening "fs", and a scripted person here agreeing or
// refusing.
#include "shares/share_offer.hpp"

#include <algorithm>
#include <fstream>
#include <variant>

#include "platform/log.hpp"
#include "shares/share_fixture.hpp"
#include "shares/share_peer.hpp"
#include "support/private_network.hpp"
#include "support/run_task.hpp"
#include "support/share_consumer.hpp"

namespace velmora::testing {
namespace {

using Mode = ScriptedApprover::Mode;

Uuid uuid_of(const char* text) { return *parse_uuid(text); }

constexpr const char* kOfferId = "7a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d";
constexpr const char* kSecondOfferId = "7a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8e";

class SharePeer : public ::testing::Test {
protected:
    SharePeer() {
        std::filesystem::create_directories(dir.path() / "share" / "docs");
        root_ = std::filesystem::canonical(dir.path() / "share");
        std::ofstream(root_ / "notes.txt") << "hello over the link";
        store_offered_share(*store, root_, false);
    }
    ~SharePeer() override {
        shares->stop(5s);
        wait_for([] { return PeerLink::live_pipelines() == 0; });
    }

    FsOffer offer_for(const std::string& sdp, const char* id = kOfferId, const char* share = kShareId,
                      const char* consumer = "Laptop") {
        FsOffer offer;
        offer.id = uuid_of(id);
        offer.share = uuid_of(share);
        offer.sdp = sdp;
        offer.consumer = consumer;
        return offer;
    }

    Task<std::shared_ptr<ShareConsumer>> consumer() {
        ShareConsumer::Options options;
        auto started = co_await ShareConsumer::start(runtime, options);
        if (!started) throw std::runtime_error(started.error());
        co_return *started;
    }

    // Offers the consumer's link through the cloud's path and connects it to the answer.
    Task<std::shared_ptr<ShareConsumer>> connect(const char* offer_id = kOfferId) {
        auto c = co_await consumer();
        ShareOfferOptions options;
        options.use_default_stun = false;
        FsOffer offer = offer_for(c->offer(), offer_id);
        const DeviceToServer reply = co_await share_fs_offer(shares, std::move(offer), options);
        const auto* answer = std::get_if<FsAnswer>(&reply);
        if (!answer) throw std::runtime_error("no fs_answer: " + device_message_to_text(reply));
        if (answer->id != uuid_of(offer_id)) throw std::runtime_error("the answer names another request");
        auto accepted = co_await c->accept(answer->sdp);
        if (!accepted) throw std::runtime_error(accepted.error());
        co_return c;
    }

    static Task<std::optional<FsrpcFrame>> next_frame(ShareConsumer& c) {
        auto bytes = co_await c.receive(10s);
        if (!bytes) co_return std::nullopt;
        auto decoded = rpc_frame_decode(*bytes);
        co_return decoded.frame;
    }

    // Waits for a frame the way a person watches: on the test thread, so an answer can be given
    // meanwhile.
    template <class T>
    T run(Task<T> task) {
        return run_task(runtime, std::move(task));
    }

    static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    bool session_listed() {
        return shares->sessions.with([](const ShareSessionList& l) { return !l.empty(); });
    }

    TempDir dir;
    std::filesystem::path root_;
    Runtime runtime{2, 2};
    std::shared_ptr<Store> store = std::make_shared<Store>(runtime.executor(), StoreArea{}, StoreArea{});
    ScriptedApprover approver{runtime.executor()};
    std::shared_ptr<Shares> shares = std::make_shared<Shares>(runtime, *store, [](Json) {}, approver.asker());
};

Json request(std::initializer_list<std::pair<const std::string, Json>> fields) {
    Json body = Json::object();
    for (const auto& [k, v] : fields) body[k] = v;
    return body;
}

Task<FsrpcFrame> ask(ShareConsumer& c, uint32_t id, FsrpcKind kind, Json body) {
    std::string bytes = rpc_frame_encode(rpc_frame_new(id, kind, body));
    auto sent = co_await c.send(std::move(bytes));
    if (!sent) throw std::runtime_error(sent.error());
    for (;;) {
        auto reply = co_await c.receive(10s);
        if (!reply) throw std::runtime_error("no reply");
        auto decoded = rpc_frame_decode(*reply);
        if (decoded.frame && decoded.frame->id == id) co_return *decoded.frame;
    }
}

TEST_F(SharePeer, AnApprovedConsumerIsGreetedThenListsAndReads) {
    VELMORA_IN_PRIVATE_NETWORK();
    approver.set(Mode::hold);
    auto c = run(connect());
    ASSERT_TRUE(run(c->opened(10s)));
    // The channel opens before anyone here agreed: the greeting says so.
    auto greeting = run(next_frame(*c));
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->kind, FsrpcKind::Grant);
    EXPECT_EQ(greeting->payload, R"({"granted":false,"label":"Projects","writable":false})");
    ASSERT_EQ(approver.asked().size(), 1u);
    EXPECT_EQ(approver.asked()[0].action["label"], "Let Laptop open “Projects”?");

    approver.answer(true);
    auto grant = run(next_frame(*c));
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->id, 0u);
    EXPECT_EQ(grant->kind, FsrpcKind::Grant);
    EXPECT_EQ(grant->payload, R"({"granted":true,"label":"Projects","writable":false})");

    const auto listing = run(ask(*c, 1, FsrpcKind::List, request({{"path", ""}})));
    ASSERT_EQ(listing.kind, FsrpcKind::Listing) << listing.payload;
    std::vector<std::string> names;
    const Json listed = body_of(listing);
    for (const auto& e : listed["entries"]) names.push_back(e["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "notes.txt"})) << listing.payload;
    const auto data = run(ask(*c, 2, FsrpcKind::Read, request({{"path", "notes.txt"}, {"offset", 0}, {"len", 100}})));
    ASSERT_EQ(data.kind, FsrpcKind::Data);
    EXPECT_EQ(data.payload, "hello over the link");

    // The same computer offering again while its consent is live is not asked again, and the
    // older session makes way.
    auto first = find_share_session(*shares, kOfferId);
    ASSERT_NE(first, nullptr);
    auto again = run(connect(kSecondOfferId));
    ASSERT_TRUE(run(again->opened(10s)));
    auto regreeting = run(next_frame(*again));
    ASSERT_TRUE(regreeting);
    EXPECT_EQ(regreeting->payload, R"({"granted":true,"label":"Projects","writable":false})");
    EXPECT_EQ(approver.asked().size(), 1u);
    EXPECT_EQ(find_share_session(*shares, kOfferId), nullptr);
    EXPECT_NE(find_share_session(*shares, kSecondOfferId), nullptr);
    EXPECT_TRUE(first->ended.fired());

    // The cloud cutting this computer off ends the session and leaves no consent for the next
    // offer.
    auto second = find_share_session(*shares, kSecondOfferId);
    share_sessions_disconnect(*shares);
    EXPECT_FALSE(session_listed());
    EXPECT_TRUE(second->ended.fired());
    EXPECT_TRUE(shares->grants.with([](const ShareGrantList& g) { return g.empty(); }));
    run(again->close());
    run(c->close());
}

TEST_F(SharePeer, ASharedFileIsStatedAndReadOverTheLink) {
    VELMORA_IN_PRIVATE_NETWORK();
    Json share = Json::object();
    share["id"] = kShareId;
    share["label"] = "notes.txt";
    share["kind"] = "file";
    share["path"] = (root_ / "notes.txt").string();
    share["writable"] = false;
    Json items = Json::object();
    items["deviceShares"] = Json::array({share});
    store->store_write_area("local", items);
    approver.set(Mode::approve);
    auto c = run(connect());
    ASSERT_TRUE(run(c->opened(10s)));
    ASSERT_TRUE(wait_for([&] {
        auto s = find_share_session(*shares, kOfferId);
        return s && s->granted.load();
    }));
    ASSERT_EQ(approver.asked().size(), 1u);
    EXPECT_EQ(approver.asked()[0].action["args"]["kind"], "file");
    const auto stat = run(ask(*c, 1, FsrpcKind::Stat, request({{"path", ""}})));
    ASSERT_EQ(stat.kind, FsrpcKind::Entry) << stat.payload;
    EXPECT_EQ(body_of(stat)["dir"], false);
    EXPECT_EQ(body_of(stat)["size"], 19);
    const auto data = run(ask(*c, 2, FsrpcKind::Read, request({{"path", ""}, {"offset", 0}, {"len", 100}})));
    ASSERT_EQ(data.kind, FsrpcKind::Data) << data.payload;
    EXPECT_EQ(data.payload, "hello over the link");
    const auto beside = run(ask(*c, 3, FsrpcKind::Read, request({{"path", "../docs"}, {"len", 100}})));
    EXPECT_EQ(error_code(beside), "denied");
    share_sessions_disconnect(*shares);
    run(c->close());
}

TEST_F(SharePeer, ARefusalTellsTheConsumerAndEndsTheSession) {
    VELMORA_IN_PRIVATE_NETWORK();
    approver.set(Mode::hold);
    auto c = run(connect());
    ASSERT_TRUE(run(c->opened(10s)));
    auto greeting = run(next_frame(*c));
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->kind, FsrpcKind::Grant);

    approver.answer(false);
    auto refusal = run(next_frame(*c));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->id, 0u);
    EXPECT_EQ(error_code(*refusal), "not_approved");
    EXPECT_EQ(error_message(*refusal), "The person at that computer did not agree to share it.");
    // A moment later the host ends it.
    EXPECT_TRUE(wait_for([&] { return !session_listed(); }));
    const auto lines = recent_log_lines(kKeptLogLines);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::string("[fsshare] session ") + kOfferId + " ended: refused on the computer"),
              lines.end());
    run(c->close());
}

TEST_F(SharePeer, AConsumerThatNeverOpensItsChannelIsEndedAndItsQuestionTakenBack) {
    VELMORA_IN_PRIVATE_NETWORK();
    SharesTimings timings;
    timings.channel_open_limit = 300ms;
    shares->stop(5s);
    shares = std::make_shared<Shares>(runtime, *store, [](Json) {}, approver.asker(), timings);

    // One computer opens its channel and is served.
    auto present = run(connect());
    ASSERT_TRUE(run(present->opened(10s)));
    ASSERT_TRUE(run(next_frame(*present)));  // the greeting

    // Another takes its answer no further: its question stays open meanwhile.
    approver.set(Mode::hold);
    auto absent = run(consumer());
    ShareOfferOptions options;
    options.use_default_stun = false;
    const DeviceToServer reply =
        run(share_fs_offer(shares, offer_for(absent->offer(), kSecondOfferId, kShareId, "Desktop"), options));
    ASSERT_NE(std::get_if<FsAnswer>(&reply), nullptr) << device_message_to_text(reply);
    ASSERT_TRUE(wait_for([&] { return approver.asked().size() == 2; }));
    EXPECT_EQ(approver.asked()[1].action["args"]["consumer"], "Desktop");

    EXPECT_TRUE(wait_for([&] { return find_share_session(*shares, kSecondOfferId) == nullptr; }))
        << "a consumer that never came is still listed";
    EXPECT_TRUE(wait_for([&] { return approver.withdrawn() == 1; })) << "its question is still open";
    const auto lines = recent_log_lines(kKeptLogLines);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::string("[fsshare] session ") + kSecondOfferId + " ended: the consumer never opened its channel"),
              lines.end());
    // The one whose channel opened in time is not ended by the limit, which has passed for it too.
    EXPECT_NE(find_share_session(*shares, kOfferId), nullptr);
    const auto pong = run(ask(*present, 1, FsrpcKind::Ping, Json::object()));
    EXPECT_EQ(pong.kind, FsrpcKind::Pong);
    run(absent->close());
    run(present->close());
}

TEST_F(SharePeer, AnOfferThatCannotBeServedIsAnsweredWithItsCode) {
    VELMORA_IN_PRIVATE_NETWORK();
    struct Case {
        std::string sdp;
        const char* share;
        std::string code;
        std::string message_start;
    };
    for (const Case& k : std::vector<Case>{
             {"v=0\r\n", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c", "no_such_share",
              "that folder is not being shared from this computer any more."},
             {"hello", kShareId, "bad_offer", "the offer could not be read: "},
         }) {
        ShareOfferOptions options;
        options.use_default_stun = false;
        const DeviceToServer reply = run(share_fs_offer(shares, offer_for(k.sdp, kOfferId, k.share), options));
        const auto* error = std::get_if<ErrorReply>(&reply);
        ASSERT_NE(error, nullptr) << device_message_to_text(reply);
        EXPECT_EQ(error->id, uuid_of(kOfferId));
        EXPECT_EQ(error->code, k.code);
        EXPECT_EQ(error->message.rfind(k.message_start, 0), 0u) << error->message;
    }
    EXPECT_FALSE(session_listed());
    EXPECT_TRUE(approver.asked().empty());
}

}  // namespace
}  // namespace velmora::testing
