// The screen share without a real link: the quality loop's rounds, the consent and the permit,
// a refusal, the sharing window, a capture that cannot run, and the offer refused where no X11
// display can be read.
#include "shares/screen_share.hpp"

#include <cstdlib>
#include <variant>

#include "platform/net/peer_link.hpp"
#include "shares/screen_share_fixture.hpp"
#include "shares/screen_share_offer.hpp"
#include "support/run_task.hpp"

namespace velmora::testing {
namespace {

using Mode = ScriptedApprover::Mode;

TEST(ScreenShareWatch, RoundsLowerQualityThenFpsOnLossAndRaiseThemWhenClean) {
    struct Case {
        uint32_t fps, quality, failed, sent, want_fps, want_quality;
    };
    for (auto c : std::initializer_list<Case>{
             {15, 68, 0, 0, 15, 68},   // nothing sent: nothing learnt
             {15, 68, 1, 4, 15, 60},   // more than one in six lost: quality first
             {15, 41, 1, 0, 15, 33},
             {15, 40, 1, 4, 13, 40},   // quality at its floor for loss: fps next
             {6, 40, 2, 2, 4, 40},
             {5, 40, 3, 0, 5, 40},     // both at their floors
             {15, 68, 1, 5, 15, 68},   // exactly one in six: no change either way
             {15, 68, 1, 50, 15, 68},  // some loss, little: no change
             {10, 50, 0, 9, 11, 50},   // clean: fps up to 15 first
             {15, 60, 0, 3, 15, 62},   // then quality up to 68
             {15, 67, 0, 3, 15, 69},
             {15, 68, 0, 3, 15, 68},   // at the top
             {0, 95, 2, 0, 0, 82},     // out of range: read as 1 and 90
             {40, 10, 0, 1, 40, 22},   // read as 30 and 20
             {3, 30, 1, 1, 3, 30},
         }) {
        const auto got = screen_share_watch_round({c.fps, c.quality}, c.failed, c.sent);
        EXPECT_EQ(got.fps, c.want_fps) << c.fps << "/" << c.quality << " failed " << c.failed << " sent " << c.sent;
        EXPECT_EQ(got.quality, c.want_quality) << c.fps << "/" << c.quality << " failed " << c.failed << " sent " << c.sent;
    }
}

class ScreenShareConsent : public ScreenShareFixture {
protected:
    ScreenShareConsent() { shares = make_shares(); }
    std::shared_ptr<ScreenShareSession> open(const char* id, const char* viewer, bool control,
                                             std::shared_ptr<FakeConnection> connection) {
        return screen_share_open(*shares, id, viewer, control, std::move(connection));
    }
};

TEST_F(ScreenShareConsent, AgreedViewerWatchesWithoutControlAndItsPermitSkipsTheNextQuestion) {
    approver.set(Mode::hold);
    auto link = std::make_shared<FakeConnection>();
    auto session = open(kScreenId, "Laptop", /*control=*/true, link);
    ASSERT_TRUE(eventually([&] { return approver.open_count() == 1; }));
    // Waiting for the answer is not reported as sharing.
    ASSERT_EQ(statuses().size(), 1u);
    EXPECT_TRUE(statuses()[0].is_null());
    EXPECT_TRUE(screen_share_session_json(*shares).is_null());

    // Control was asked for; the question is about watching only.
    const ApprovalPrompt prompt = approver.asked()[0];
    const std::string detail =
        "Laptop is asking to watch this screen from your AI Velmora account. They will see everything on your desktop, "
        "but cannot type or click.";
    EXPECT_EQ(prompt.notification_title, "AI Velmora — screen sharing");
    EXPECT_EQ(prompt.notification_body, detail);
    EXPECT_EQ(dump_json(prompt.action),
              dump_json(Json{{"name", "share_screen"},
                             {"args", {{"viewer", "Laptop"}, {"control", false}}},
                             {"label", "Share your screen"},
                             {"detail", detail}}));
    EXPECT_EQ(prompt.host, "system");
    EXPECT_EQ(prompt.dialog_title, "Share your screen?");
    EXPECT_EQ(prompt.confirm_button, "Share");
    EXPECT_EQ(prompt.refuse_button, "Don't share");
    EXPECT_EQ(prompt.dialog_text, "Share your screen?\n\n" + detail);

    auto viewer = std::make_shared<FakeViewerChannel>();
    screen_share_channel_open(*shares, session, viewer);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(viewer->texts().empty()) << "nothing is promised before the answer";
    EXPECT_EQ(capture.runs.load(), 0);

    approver.answer(true);
    ASSERT_TRUE(eventually([&] { return !viewer->texts().empty(); }));
    Json consent = viewer->texts()[0];
    const auto seconds_left = consent["seconds_left"].get<uint64_t>();
    EXPECT_GE(seconds_left, 1790u);
    EXPECT_LE(seconds_left, 1800u);
    consent["seconds_left"] = 0;
    EXPECT_EQ(dump_json(consent),
              R"({"t":"consent","granted":true,"control":false,"seconds_left":0,"audio":false,"fps":15,"quality":68})");
    const Json watching = screen_share_session_json(*shares);
    EXPECT_EQ(watching["id"], kScreenId);
    EXPECT_EQ(watching["viewer"], "Laptop");
    EXPECT_EQ(watching["watching"], true);
    EXPECT_EQ(watching["control"], false);
    EXPECT_EQ(statuses().back()["viewer"], "Laptop");
    ASSERT_TRUE(eventually([&] { return viewer->binary_count() >= 3; })) << "frames reach the viewer";
    EXPECT_EQ(capture.runs.load(), 1);

    // The same viewer again within the window: no question, watching at once on the same window,
    // and the session it replaces ends (its capture with it).
    auto second_link = std::make_shared<FakeConnection>();
    auto second = open(kOtherScreenId, "Laptop", false, second_link);
    EXPECT_EQ(approver.asked().size(), 1u);
    EXPECT_TRUE(second->watching.load());
    EXPECT_LE(screen_share_seconds_left(*second), seconds_left);
    EXPECT_TRUE(session->stop.fired());
    EXPECT_EQ(link->closes.load(), 1);
    EXPECT_EQ(screen_share_current_id(*shares), kOtherScreenId);
    EXPECT_EQ(statuses().back()["id"], kOtherScreenId);
    // Its viewer is told once its channel opens, and frames follow.
    auto second_viewer = std::make_shared<FakeViewerChannel>();
    screen_share_channel_open(*shares, second, second_viewer);
    ASSERT_TRUE(eventually([&] { return !second_viewer->texts().empty() && second_viewer->binary_count() > 0; }));
    EXPECT_EQ(second_viewer->texts()[0]["granted"], true);
    EXPECT_EQ(capture.runs.load(), 2);
    const size_t old_frames = viewer->binary_count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(viewer->binary_count(), old_frames) << "the replaced session's frames stopped";

    // Another viewer is asked.
    approver.set(Mode::refuse);
    open("3c1f9a2e-5b7d-4c8e-9f0a-1b2c3d4e5f62", "Desk", false, std::make_shared<FakeConnection>());
    ASSERT_TRUE(eventually([&] { return approver.asked().size() == 2; }));
    EXPECT_EQ(second_link->closes.load(), 1);

    // A stop forgets the permit: the same viewer is asked again.
    screen_share_stop(*shares);
    open("3c1f9a2e-5b7d-4c8e-9f0a-1b2c3d4e5f63", "Laptop", false, std::make_shared<FakeConnection>());
    ASSERT_TRUE(eventually([&] { return approver.asked().size() == 3; }));
}

TEST_F(ScreenShareConsent, RefusalTellsTheViewerAndEndsTheSessionAfterTheDelay) {
    approver.set(Mode::hold);
    auto link = std::make_shared<FakeConnection>();
    auto session = open(kScreenId, "Laptop", false, link);
    auto viewer = std::make_shared<FakeViewerChannel>();
    screen_share_channel_open(*shares, session, viewer);
    ASSERT_TRUE(eventually([&] { return approver.open_count() == 1; }));
    approver.answer(false);
    ASSERT_TRUE(eventually([&] { return !viewer->raw_texts().empty(); }));
    EXPECT_EQ(viewer->raw_texts()[0],
              R"({"t":"consent","granted":false,"control":false,"message":"The person at that computer did not agree to share their screen."})");
    // The message has time to leave before the link closes.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(screen_share_current_id(*shares), kScreenId);
    EXPECT_EQ(link->closes.load(), 0);
    ASSERT_TRUE(eventually([&] { return !screen_share_current_id(*shares); }));
    // The slot is emptied first; the link's close follows on the same thread.
    ASSERT_TRUE(eventually([&] { return link->closes.load() == 1; }));
    EXPECT_EQ(capture.runs.load(), 0);
    EXPECT_TRUE(shares->permit.copy() == std::nullopt);
    for (const Json& s : statuses()) EXPECT_TRUE(s.is_null()) << dump_json(s);
}

TEST_F(ScreenShareConsent, CaptureThatCannotRunSaysWhyAndEndsTheSession) {
    capture.fail = true;
    auto link = std::make_shared<FakeConnection>();
    auto session = open(kScreenId, "Laptop", false, link);
    auto viewer = std::make_shared<FakeViewerChannel>();
    screen_share_channel_open(*shares, session, viewer);
    ASSERT_TRUE(eventually([&] { return !screen_share_current_id(*shares); }));
    const auto texts = viewer->raw_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(Json::parse(texts[0])["granted"], true);
    EXPECT_EQ(texts[1], R"({"t":"stopped","reason":"Screen sharing needs an X11 desktop session on this computer."})");
    // The slot is emptied first; the link's close and the status follow on the same thread.
    ASSERT_TRUE(eventually([&] {
        const auto s = statuses();
        return link->closes.load() == 1 && !s.empty() && s.back().is_null();
    }));
}

TEST_F(ScreenShareConsent, FramesThatCannotBeSentWholeLowerTheQuality) {
    auto session = open(kScreenId, "Laptop", false, std::make_shared<FakeConnection>());
    auto viewer = std::make_shared<FakeViewerChannel>();
    viewer->refuse_binary(true);
    screen_share_channel_open(*shares, session, viewer);
    // The watch rounds every 2 s; the first round at once found nothing counted.
    ASSERT_TRUE(eventually([&] { return session->quality.load() < 68; }, 6s));
    EXPECT_EQ(session->quality.load(), 60u);
    EXPECT_EQ(session->fps.load(), 15u);
}

class ScreenShareWindow : public ScreenShareFixture {
protected:
    ScreenShareTimings timings() override {
        ScreenShareTimings t;
        t.window = 400ms;
        t.window_over_stop = 100ms;
        return t;
    }
};

TEST_F(ScreenShareWindow, EndsWithItsMessageThenStopsAndForgetsThePermit) {
    shares = make_shares();
    auto link = std::make_shared<FakeConnection>();
    auto session = screen_share_open(*shares, kScreenId, "Laptop", false, link);
    auto viewer = std::make_shared<FakeViewerChannel>();
    screen_share_channel_open(*shares, session, viewer);
    ASSERT_TRUE(eventually([&] { return viewer->texts().size() >= 2; }, 5s));
    EXPECT_EQ(viewer->raw_texts()[1], R"({"t":"stopped","final":true,"reason":"The sharing window ended. Ask again to keep going."})");
    ASSERT_TRUE(eventually([&] { return !screen_share_current_id(*shares); }, 5s));
    ASSERT_TRUE(eventually([&] {
        const auto s = statuses();
        return link->closes.load() == 1 && !s.empty() && s.back().is_null();
    }));
    EXPECT_TRUE(shares->permit.copy() == std::nullopt);
    EXPECT_EQ(screen_share_seconds_left(*session), 0u);
}

TEST_F(ScreenShareWindow, StoppedBeforeItsEndSendsNoWindowMessage) {
    shares = make_shares();
    auto session = screen_share_open(*shares, kScreenId, "Laptop", false, std::make_shared<FakeConnection>());
    auto viewer = std::make_shared<FakeViewerChannel>();
    screen_share_channel_open(*shares, session, viewer);
    ASSERT_TRUE(eventually([&] { return !viewer->texts().empty(); }));
    screen_share_stop(*shares);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(viewer->texts().size(), 1u);
}

class ScreenShareOffer : public ScreenShareFixture {};

TEST_F(ScreenShareOffer, WithoutAnX11DisplayTheOfferIsRefusedBeforeAnyQuestion) {
    shares = make_shares();
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    ::unsetenv("DISPLAY");
    RtcOffer offer;
    offer.id = *parse_uuid(kScreenId);
    offer.sdp = "v=0";
    offer.viewer = "Laptop";
    offer.control = true;
    const DeviceToServer reply = run_task(runtime, screen_share_rtc_offer(shares, offer));
    if (display) ::setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_EQ(device_message_to_text(reply),
              std::string(R"({"type":"error","id":")") + kScreenId +
                  R"(","code":"unsupported","message":"Screen sharing needs an X11 desktop session on this computer."})");
    EXPECT_TRUE(approver.asked().empty());
    EXPECT_TRUE(statuses().empty());
    EXPECT_FALSE(screen_share_current_id(*shares));
    EXPECT_EQ(PeerLink::live_pipelines(), 0u);
}

}  // namespace
}  // namespace velmora::testing
