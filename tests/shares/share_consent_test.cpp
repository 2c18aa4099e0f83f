// Sessions with a scripted person at this computer: the greeting when the channel opens, consent
// and refusal, asking again once a consent lapsed (one question at a time), revoking a share,
// disconnecting, and the bound on one session's work.
#include "shares/share_consent.hpp"

#include <future>

#include "platform/log.hpp"
#include "shares/share_fixture.hpp"

namespace velmora::testing {
namespace {

using Mode = ScriptedApprover::Mode;

bool logged(const std::string& line) {
    const auto lines = recent_log_lines(kKeptLogLines);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ShareConsent : public ShareFixture {
protected:
    std::future<void> run_session_task(std::shared_ptr<FakeChannel> ch, std::string id = kSessionId) {
        return asio::co_spawn(asio::make_strand(runtime.context()), share_session_task(*shares, std::move(ch), std::move(id)),
                              asio::use_future);
    }
    std::string stat_request(uint32_t id) {
        Json body = Json::object();
        body["path"] = "";
        return rpc_frame_encode(rpc_frame_new(id, FsrpcKind::Stat, body));
    }
    std::vector<FsrpcFrame> frames_of(FsrpcKind kind) {
        std::vector<FsrpcFrame> out;
        for (auto& f : channel->frames())
            if (f.kind == kind) out.push_back(f);
        return out;
    }
};

TEST_F(ShareConsent, TheQuestionSaysWhoWhatAndWhetherTheyMayChangeIt) {
    const auto ro = share_folder_prompt("Laptop", "Projects", ShareKind::volume, false);
    EXPECT_EQ(ro.action["name"], "share_folder");
    EXPECT_EQ(dump_json(ro.action["args"]), R"({"consumer":"Laptop","label":"Projects","kind":"drive","writable":false})");
    EXPECT_EQ(ro.action["label"], "Let Laptop open “Projects”?");
    EXPECT_EQ(ro.action["detail"],
              "Laptop is asking to open the drive “Projects” from your AI Velmora account. It will appear there as a drive "
              "they can browse and copy from, and they will be able to read everything inside it. They cannot change or "
              "delete anything. You can stop this at any time from the panel.");
    EXPECT_EQ(ro.notification_title, "AI Velmora — sharing a folder");
    EXPECT_EQ(ro.notification_body, ro.action["detail"].get<std::string>());
    EXPECT_EQ(ro.dialog_title, "Share with another computer?");
    EXPECT_EQ(ro.confirm_button, "Share");
    EXPECT_EQ(ro.refuse_button, "Don't share");
    EXPECT_EQ(ro.host, "system");
    EXPECT_EQ(ro.dialog_text, "Let Laptop open “Projects”?\n\n" + ro.action["detail"].get<std::string>());

    const auto rw = share_folder_prompt("Laptop", "Projects", ShareKind::folder, true);
    EXPECT_EQ(rw.action["label"], "Let Laptop open and change “Projects”?");
    EXPECT_EQ(rw.action["detail"],
              "Laptop is asking to open the folder “Projects” from your AI Velmora account. It will appear there as a "
              "drive they can browse, copy from, and **change** — they will be able to edit, rename and delete anything "
              "inside it, and those changes happen on this computer. You can stop this at any time from the panel.");
    EXPECT_EQ(rw.action["args"]["writable"], true);
}

TEST_F(ShareConsent, AnApprovedOfferGreetsTheConsumerAndShowsTheSession) {
    auto s = add_session(false);
    approver.set(Mode::approve);
    spawn_fs_offer_consent(*shares, s, ShareKind::folder);
    ASSERT_TRUE(wait_for([&] { return !frames_of(FsrpcKind::Grant).empty(); }));
    const auto grant = frames_of(FsrpcKind::Grant).at(0);
    EXPECT_EQ(grant.id, 0u);
    EXPECT_EQ(grant.payload, R"({"granted":true,"label":"Projects","writable":false})");
    EXPECT_TRUE(s->granted.load());
    EXPECT_EQ(grant_check(*shares, *s), GrantState::granted);
    ASSERT_TRUE(wait_for([&] { return !events_of("fs_share").empty(); }));
    EXPECT_EQ(dump_json(events_of("fs_share").back()),
              std::string(R"({"type":"fs_share","sessions":[{"id":")") + kSessionId + R"(","share":")" + kShareId +
                  R"(","label":"Projects","consumer":"Laptop","granted":true,"bytes":0,"written":0}]})");
    EXPECT_EQ(approver.asked().size(), 1u);
}

TEST_F(ShareConsent, ARefusalTellsTheConsumerThenEndsTheSession) {
    auto s = add_session(false);
    approver.set(Mode::refuse);
    spawn_fs_offer_consent(*shares, s, ShareKind::folder);
    ASSERT_TRUE(wait_for([&] { return !frames_of(FsrpcKind::Error).empty(); }));
    const auto refusal = frames_of(FsrpcKind::Error).at(0);
    EXPECT_EQ(refusal.id, 0u) << "a push, not an answer";
    EXPECT_EQ(error_code(refusal), "not_approved");
    EXPECT_EQ(error_message(refusal), "The person at that computer did not agree to share it.");
    ASSERT_TRUE(wait_for([&] { return s->ended.fired(); }));
    EXPECT_TRUE(logged(std::string("[fsshare] session ") + kSessionId + " ended: refused on the computer"));
    // The session is marked ended a moment before the panel is told.
    ASSERT_TRUE(wait_for([&] { return !events_of("fs_share").empty(); }));
    EXPECT_TRUE(events_of("fs_share").back()["sessions"].empty());
}

// The person may answer before the consumer's channel reaches the session: the refusal then
// comes as the channel's first frame, not the greeting of a question still open.
TEST_F(ShareConsent, ARefusalGivenBeforeTheChannelArrivesIsItsFirstFrame) {
    auto s = add_session(false);
    s->channel.with([](std::shared_ptr<ShareChannel>& c) { c = nullptr; });
    approver.set(Mode::refuse);
    spawn_fs_offer_consent(*shares, s, ShareKind::folder);
    ASSERT_TRUE(wait_for([&] { return s->refused.load(); }));
    auto task = run_session_task(channel);
    channel->push(ShareChannelEvent{ShareChannelEvent::Type::opened, {}});
    ASSERT_TRUE(wait_for([&] { return channel->sent_count() >= 1; }));
    EXPECT_EQ(channel->frames()[0].kind, FsrpcKind::Error) << channel->frames()[0].payload;
    EXPECT_EQ(error_code(channel->frames()[0]), "not_approved");
    ASSERT_TRUE(wait_for([&] { return s->ended.fired(); }));
    channel->push(ShareChannelEvent{ShareChannelEvent::Type::closed, {}});
    task.get();
}

TEST_F(ShareConsent, TheChannelOpeningGreetsWithTheGrantState) {
    auto s = add_session(false);
    s->channel.with([](std::shared_ptr<ShareChannel>& c) { c = nullptr; });
    auto task = run_session_task(channel);
    channel->push(ShareChannelEvent{ShareChannelEvent::Type::opened, {}});
    ASSERT_TRUE(wait_for([&] { return channel->sent_count() == 1; }));
    EXPECT_EQ(channel->frames()[0].payload, R"({"granted":false,"label":"Projects","writable":false})");
    channel->push_message(stat_request(4));
    ASSERT_TRUE(wait_for([&] { return channel->sent_count() == 2; }));
    EXPECT_EQ(error_message(channel->frames()[1]), "this computer is not sharing that.");
    channel->push(ShareChannelEvent{ShareChannelEvent::Type::closed, {}});
    task.get();
    EXPECT_TRUE(s->ended.fired());
    EXPECT_TRUE(logged(std::string("[fsshare] session ") + kSessionId + " ended: the consumer disconnected"));
}

TEST_F(ShareConsent, AChannelNotNamedFsIsClosedAndTheSessionWaits) {
    auto s = add_session(true);
    auto other = std::make_shared<FakeChannel>(runtime.executor(), "chat");
    run_session_task(other).get();
    EXPECT_TRUE(other->closed());
    EXPECT_FALSE(s->ended.fired());
    auto stranger = std::make_shared<FakeChannel>(runtime.executor());
    run_session_task(stranger, "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d").get();
    EXPECT_TRUE(stranger->closed()) << "no such session";
}

TEST_F(ShareConsent, ALapsedConsentIsAskedForOnceWhileRequestsHearAsking) {
    auto s = add_session(true);
    approver.set(Mode::hold);
    advance(601s);
    for (uint32_t id : {1u, 2u, 3u}) serve(s, stat_request(id));
    for (const auto& f : channel->frames()) {
        EXPECT_EQ(error_code(f), "asking");
        EXPECT_EQ(error_message(f), "this computer is asking again before it serves that.");
    }
    ASSERT_TRUE(wait_for([&] { return approver.open_count() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(approver.asked().size(), 1u) << "one question, however many requests";
    approver.answer(true);
    ASSERT_TRUE(wait_for([&] { return !frames_of(FsrpcKind::Grant).empty(); }));
    EXPECT_EQ(frames_of(FsrpcKind::Grant)[0].payload, R"({"granted":true,"label":"Projects","writable":false})");
    ASSERT_TRUE(wait_for([&] { return !s->reconsent_pending.load(); }));
    EXPECT_EQ(ask(s, FsrpcKind::Stat, Json::object()).kind, FsrpcKind::Entry);
    EXPECT_EQ(approver.asked().size(), 1u);
}

TEST_F(ShareConsent, ARefusedReconsentEndsTheSessionAndAsksNoMore) {
    auto s = add_session(true);
    approver.set(Mode::refuse);
    advance(601s);
    // The question waits for the "asking" reply to go out: a refusal may not overtake it.
    auto held = std::make_shared<StopSignal>(runtime.executor());
    channel->set_gate(held);
    auto served = std::async(std::launch::async, [&] { serve(s, stat_request(1)); });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(approver.asked().empty()) << "asked before the request heard \"asking\"";
    held->fire();
    served.get();
    ASSERT_TRUE(wait_for([&] { return channel->sent_count() >= 2; }));
    EXPECT_EQ(error_code(channel->frames()[0]), "asking");
    EXPECT_EQ(error_code(channel->frames()[1]), "not_approved");
    EXPECT_FALSE(s->granted.load());
    EXPECT_TRUE(shares->grants.copy().empty());
    serve(s, stat_request(2));
    EXPECT_EQ(error_code(channel->frames().back()), "denied") << "not asking again";
    ASSERT_TRUE(wait_for([&] { return s->ended.fired(); }));
    EXPECT_EQ(approver.asked().size(), 1u);
}

TEST_F(ShareConsent, ASecondOfferWithinTheGrantNeedsNoQuestion) {
    auto first = add_session(true);
    advance(599s);
    EXPECT_EQ(grant_check(*shares, *first), GrantState::granted);
    auto second = std::make_shared<ShareSession>(runtime.executor(), "second", kShareId, "Laptop", "Projects", root_,
                                                 nullptr, true);
    shares->sessions.with([&](ShareSessionList& l) { l.push_back(second); });
    EXPECT_EQ(grant_check(*shares, *second), GrantState::granted);
    advance(1s);
    EXPECT_EQ(grant_check(*shares, *second), GrantState::asking);
}

TEST_F(ShareConsent, RevokingSendsTheReasonThenCloses) {
    auto s = add_session(true);
    share_revoke(*shares, kShareId, "stopped on the computer");
    EXPECT_FALSE(find_share_session(*shares, kSessionId));
    EXPECT_TRUE(shares->grants.copy().empty());
    ASSERT_TRUE(wait_for([&] { return !frames_of(FsrpcKind::Notice).empty(); }));
    const auto notice = frames_of(FsrpcKind::Notice)[0];
    EXPECT_EQ(notice.id, 0u);
    EXPECT_EQ(notice.payload, R"({"reason":"stopped on the computer"})");
    EXPECT_TRUE(logged(std::string("[fsshare] share ") + kShareId + " revoked: stopped on the computer"));
    ASSERT_TRUE(wait_for([&] { return connection->closes.load() == 1; }));
    EXPECT_TRUE(s->ended.fired());
    EXPECT_TRUE(events_of("fs_share").back()["sessions"].empty());
}

TEST_F(ShareConsent, ARevokedSessionIsDeniedAndNeverAskedAbout) {
    auto s = add_session(true);
    // The share stays offered (its mode changed): the consumer must open it again to be asked.
    share_revoke(*shares, kShareId, "the share is read-only again");
    ASSERT_TRUE(wait_for([&] { return !frames_of(FsrpcKind::Notice).empty(); }));
    EXPECT_EQ(grant_check(*shares, *s), GrantState::denied);
    const size_t before = channel->sent_count();
    for (FsrpcKind kind : {FsrpcKind::Stat, FsrpcKind::Read, FsrpcKind::List})
        serve(s, rpc_frame_encode(rpc_frame_new(7, kind, Json::object())));
    // The Notice went out as the session's last message, so the channel may take no reply after
    // it; whatever it did take is a refusal.
    const auto frames = channel->frames();
    for (size_t i = before; i < frames.size(); ++i) {
        EXPECT_EQ(error_code(frames[i]), "denied") << i;
        EXPECT_EQ(error_message(frames[i]), "this computer is not sharing that.") << i;
    }
    EXPECT_FALSE(s->reconsent_pending.load()) << "no question was started";
    ASSERT_TRUE(wait_for([&] { return connection->closes.load() == 1; }));
    EXPECT_TRUE(approver.asked().empty());
    EXPECT_TRUE(shares->grants.copy().empty());
}

TEST_F(ShareConsent, AnAnswerGivenAfterTheRevokeGrantsNothing) {
    struct Case {
        const char* what;
        bool granted;  // a lapsed consent asked again, or a new session's first question
    };
    for (const auto& c : std::initializer_list<Case>{{"asked again", true}, {"asked first", false}}) {
        SCOPED_TRACE(c.what);
        const std::string id = c.granted ? kSessionId : "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d";
        auto s = add_session(c.granted, id);
        approver.set(Mode::hold);
        const size_t asked = approver.asked().size();
        if (c.granted) {
            advance(601s);
            EXPECT_EQ(error_code(ask(s, FsrpcKind::Stat, Json::object())), "asking");
        } else {
            spawn_fs_offer_consent(*shares, s, ShareKind::folder);
        }
        ASSERT_TRUE(wait_for([&] { return approver.open_count() == 1; }));
        share_revoke(*shares, kShareId, "the share now allows changes, so it has to be agreed to again");
        approver.answer(true);
        // The question's task has taken the answer once no task is left in the group.
        ASSERT_TRUE(wait_for([&] { return connection->closes.load() == 1 && shares->tasks.running() == 0; }));
        EXPECT_TRUE(shares->grants.copy().empty());
        EXPECT_TRUE(frames_of(FsrpcKind::Grant).empty());
        EXPECT_EQ(approver.asked().size(), asked + 1);
        connection->closes = 0;
    }
}

TEST_F(ShareConsent, DisconnectingEndsEverySessionAndForgetsEveryConsent) {
    auto a = add_session(true);
    auto b = add_session(true, "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d", "Desktop");
    share_sessions_disconnect(*shares);
    EXPECT_TRUE(shares->sessions.copy().empty());
    EXPECT_TRUE(shares->grants.copy().empty());
    EXPECT_TRUE(a->ended.fired() && b->ended.fired());
    EXPECT_TRUE(logged("[fsshare] ending session: this computer was disconnected"));
    EXPECT_TRUE(wait_for([&] { return connection->closes.load() == 2; }));
    EXPECT_EQ(events_of("fs_share").size(), 1u);
}

TEST_F(ShareConsent, TheSeventeenthRequestWaitsItsTurn) {
    auto s = add_session(true);
    auto gate = std::make_shared<StopSignal>(runtime.executor());
    channel->set_gate(gate);
    for (uint32_t id = 1; id <= 17; ++id) share_session_receive(*shares, s, channel, stat_request(id));
    const auto backlog = [&] { return s->backlog.with([](const ShareBacklog& b) { return std::pair(b.running, b.waiting.size()); }); };
    EXPECT_EQ(backlog(), std::pair(size_t{16}, size_t{1}));
    gate->fire();
    ASSERT_TRUE(wait_for([&] { return channel->sent_count() == 17; }));
    ASSERT_TRUE(wait_for([&] { return backlog() == std::pair(size_t{0}, size_t{0}); }));
    EXPECT_FALSE(s->ended.fired());
}

TEST_F(ShareConsent, AFloodBeyondTheQueueEndsTheSession) {
    auto s = add_session(true);
    auto gate = std::make_shared<StopSignal>(runtime.executor());
    channel->set_gate(gate);
    for (uint32_t id = 1; id <= 16 + 256; ++id) share_session_receive(*shares, s, channel, stat_request(id));
    EXPECT_FALSE(s->ended.fired());
    share_session_receive(*shares, s, channel, stat_request(999));
    EXPECT_TRUE(s->ended.fired());
    EXPECT_TRUE(logged(std::string("[fsshare] session ") + kSessionId + " ended: the consumer sent too much at once"));
    gate->fire();
    ASSERT_TRUE(wait_for([&] { return s->backlog.with([](const ShareBacklog& b) { return b.running == 0; }); }));
    EXPECT_LE(channel->sent_count(), 16u) << "what waited is dropped with the session";
}

TEST_F(ShareConsent, OnlyAFailedOrClosedConnectionEndsTheSession) {
    auto service = std::make_shared<Shares>(runtime, *store, nullptr, nullptr, timings, [this] { return now(); });
    auto s = std::make_shared<ShareSession>(runtime.executor(), kSessionId, kShareId, "Laptop", "Projects", root_,
                                            connection, true);
    service->sessions.with([&](ShareSessionList& l) { l.push_back(s); });
    std::weak_ptr<Shares> weak = service;
    share_connection_dropped(weak, kSessionId, 4);
    EXPECT_FALSE(s->ended.fired()) << "disconnected may come back";
    share_connection_dropped(weak, kSessionId, kPeerConnectionFailed);
    EXPECT_TRUE(s->ended.fired());
    EXPECT_TRUE(logged(std::string("[fsshare] session ") + kSessionId + " ended: the connection dropped"));

    auto fresh = std::make_shared<FakeChannel>(runtime.executor());
    service->stop();
    service.reset();
    share_data_channel_open(weak, fresh, kSessionId);
    EXPECT_TRUE(fresh->closed()) << "no service, no session";
}

TEST_F(ShareConsent, ADataChannelOfAListedSessionIsServed) {
    auto service = std::make_shared<Shares>(runtime, *store, nullptr, nullptr, timings, [this] { return now(); });
    auto s = std::make_shared<ShareSession>(runtime.executor(), kSessionId, kShareId, "Laptop", "Projects", root_,
                                            connection, true);
    service->sessions.with([&](ShareSessionList& l) { l.push_back(s); });
    grant_record(service->grants, *s, now());
    share_data_channel_open(service, channel, kSessionId);
    channel->push_message(stat_request(9));
    ASSERT_TRUE(wait_for([&] { return channel->sent_count() == 1; }));
    EXPECT_EQ(channel->frames()[0].kind, FsrpcKind::Entry);
    channel->push(ShareChannelEvent{ShareChannelEvent::Type::closed, {}});
    ASSERT_TRUE(wait_for([&] { return s->ended.fired(); }));
    service->stop();
}

}  // namespace
}  // namespace velmora::testing
