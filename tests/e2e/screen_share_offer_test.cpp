// A viewer's "rtc_offer" from the account cloud in the real program linked to a fake cloud on
// 127.0.0.1, through the screen-share hook the program installs. An offer this computer cannot
// take up gets its error and the program goes on answering; an independent viewer (Debian's
// python3-aiortc) gets its answer, the person here is asked on a card that names it, and the
// viewer hears nothing until they answer: on Allow the consent and then pictures of the screen,
// the side panel showing the share until its Stop; on Deny the refusal and no picture. However the
// session ends (Stop, Deny, the cloud's cancel) the viewer's channel closes at once, not when ICE
// gives up half a minute later. The program, the fake cloud and the viewer run in a private
// network namespace with a desktop session of its own, since an offer builds a peer link.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "e2e/panel_program.hpp"
#include "e2e/private_session.hpp"
#include "support/aiortc_peer.hpp"
#include "support/fake_cloud.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::AiortcPeer;
using testing::FakeCloud;
using testing::run_inside_namespace_with_session;
using Event = AiortcPeer::Event;

constexpr const char* kDeviceId = "5d8a9c3e-2f41-4b7a-9e06-1c2d3e4f5a6b";
constexpr const char* kOfferId = "7a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
constexpr const char* kToolsId = "8b3c4d5e-6f7a-4b2c-9d3e-4f5a6b7c8d9e";
// What the viewer must see of an end here: the whole close, well before ICE would give up.
constexpr auto kClosedWithin = 5s;

uint32_t be(const std::string& bytes, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

class ScreenShareOffer : public testing::PanelProgram {
protected:
    FakeCloud cloud;

    void link() {
        const Json session = cloud.stored_session(kDeviceId);
        eval("sidebar", "const s = (await chrome.storage.local.get('settings')).settings || {};"
                        "s.remoteControl = 'on';"
                        "await chrome.storage.local.set({ cloudSession: " + dump_json(session) + ", settings: s });"
                        "return true;");
        ASSERT_TRUE(cloud.wait_for_text("\"type\":\"hello\"", 30s)) << program->output();
    }

    // The first message of the newest socket of this type for this request id.
    std::optional<Json> reply_to(const std::string& type, const std::string& id) {
        const auto text = cloud.wait_for_text(
            [&](std::string_view t) {
                auto parsed = parse_json(t);
                return parsed && parsed->is_object() && parsed->value("type", "") == type && parsed->value("id", "") == id;
            },
            60s);
        if (!text) return std::nullopt;
        return parse_json(*text).value();
    }

    // The viewer's offer through the cloud, the program's answer back to it, and its channel open;
    // then the card that asks the person here.
    void offer_and_wait_for_the_card(AiortcPeer& viewer) {
        const std::string sdp = viewer.offer(30s);
        ASSERT_FALSE(sdp.empty()) << viewer.failure;
        cloud.send(dump_json(Json{{"type", "rtc_offer"}, {"id", kOfferId}, {"sdp", sdp}, {"control", true}, {"viewer", "Laptop"}}));
        const auto answer = reply_to("rtc_answer", kOfferId);
        ASSERT_TRUE(answer) << program->output();
        viewer.answer((*answer)["sdp"].get<std::string>());
        const Event opened = viewer.next(30s);
        ASSERT_EQ(opened.kind, Event::Kind::open) << opened.text;
        ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector('#confirms .confirm.once');", 30s));
        EXPECT_EQ(eval("sidebar", "return document.querySelector('#confirms .confirm').action.name;"), "share_screen");
        EXPECT_EQ(eval("sidebar", "return document.querySelector('#confirms .confirm').action.args;"),
                  (Json{{"viewer", "Laptop"}, {"control", false}}));
        EXPECT_EQ(text_of("sidebar", "#confirms .confirm .what"), "Share your screen on this computer?");
        EXPECT_EQ(text_of("sidebar", "#confirms .confirm .detail"),
                  "Laptop is asking to watch this screen from your AI Velmora account. They will see everything on your "
                  "desktop, but cannot type or click.");
    }

    void answer_the_card(const char* answer) {
        eval("sidebar", std::string("document.querySelector('#confirms .confirm button[data-answer=") + answer +
                            "]').click(); return true;");
    }

    // The first thing after the person's answer: the consent, before any picture.
    void expect_consent(AiortcPeer& viewer, bool granted) {
        const Event e = viewer.next(30s);
        ASSERT_EQ(e.kind, Event::Kind::text) << "kind " << static_cast<int>(e.kind) << " " << e.text;
        const Json told = parse_json(e.text).value();
        if (granted) {
            EXPECT_EQ(told["t"], "consent");
            EXPECT_EQ(told["granted"], true);
            EXPECT_EQ(told["control"], false) << "control is never granted";
            EXPECT_EQ(told["audio"], false);
            EXPECT_EQ(told["fps"], 15);
            EXPECT_EQ(told["quality"], 68);
            EXPECT_GT(told["seconds_left"].get<int>(), 1700);
        } else {
            EXPECT_EQ(e.text, R"({"t":"consent","granted":false,"control":false,"message":"The person at that computer did not agree to share their screen."})");
        }
    }

    // One whole picture: a "VSF1" header with its size and the JPEG's length, then as many
    // messages as that length takes, none above 64 KiB.
    void expect_picture(AiortcPeer& viewer) {
        const Event first = viewer.next(30s);
        ASSERT_EQ(first.kind, Event::Kind::binary) << first.text;
        ASSERT_GE(first.head.size(), 16u);
        ASSERT_EQ(first.head.substr(0, 4), "VSF1");
        const uint32_t width = be(first.head, 8, 2), height = be(first.head, 10, 2), length = be(first.head, 12, 4);
        EXPECT_TRUE(width > 0 && width <= 1280 && height > 0 && height <= 1280) << width << "x" << height;
        EXPECT_LE(first.size, 65536u);
        size_t got = first.size - 16;
        while (got < length) {
            const Event more = viewer.next(30s);
            ASSERT_EQ(more.kind, Event::Kind::binary) << more.text;
            ASSERT_LE(more.size, 65536u);
            got += more.size;
        }
        EXPECT_EQ(got, length);
        EXPECT_EQ(first.head.substr(16, 2), std::string("\xff\xd8", 2)) << "a JPEG begins so";
    }

    // Reads what is still on its way up to the channel's close; true when it closed within the
    // bound from `since`.
    ::testing::AssertionResult closes_soon(AiortcPeer& viewer, std::chrono::steady_clock::time_point since,
                                           bool pictures_allowed) {
        Event e = viewer.next(30s);
        while (e.kind == Event::Kind::binary && pictures_allowed) e = viewer.next(30s);
        if (e.kind != Event::Kind::closed)
            return ::testing::AssertionFailure() << "not closed: kind " << static_cast<int>(e.kind) << " " << e.text;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(e.at - since);
        std::printf("the viewer's channel closed %lld ms after the end\n", static_cast<long long>(took.count()));
        if (took.count() < 0) return ::testing::AssertionFailure() << "closed " << -took.count() << " ms before the end";
        if (took >= kClosedWithin) return ::testing::AssertionFailure() << "closed only after " << took.count() << " ms";
        return ::testing::AssertionSuccess();
    }

    void expect_no_session() {
        EXPECT_TRUE(wait_until("sidebar", "return document.getElementById('share-bar').hidden;")) << program->output();
    }
};

TEST_F(ScreenShareOffer, AnOfferIsAnsweredAndTheProgramGoesOnAnswering) {
    if (run_inside_namespace_with_session()) return;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());

    // An offer this computer cannot take up is refused with an error for its id.
    cloud.send(dump_json(Json{{"type", "rtc_offer"}, {"id", kOfferId}, {"sdp", "v=0"}, {"control", false}, {"viewer", "Laptop"}}));
    const auto refused = reply_to("error", kOfferId);
    ASSERT_TRUE(refused) << "no reply to the offer; the program " << (program->running() ? "runs" : "has ended") << ":\n"
                         << program->output();
    EXPECT_TRUE(refused->value("code", "") != "") << dump_json(*refused);
    EXPECT_TRUE(refused->value("message", "") != "") << dump_json(*refused);

    // The cloud's next request is answered, and so is the test hook.
    cloud.send(dump_json(Json{{"type", "list_tools"}, {"id", kToolsId}}));
    const auto tools = reply_to("tools_list", kToolsId);
    ASSERT_TRUE(tools) << program->output();
    EXPECT_TRUE((*tools)["tools"].is_array());
    EXPECT_TRUE(program->running());
    EXPECT_TRUE(program->request(Json{{"op", "dialogs"}}).has_value()) << program->output();
    EXPECT_EQ(cloud.connection_count(), 1u) << "the device socket stayed open";
}

TEST_F(ScreenShareOffer, AnAllowedViewerSeesTheScreenUntilThePanelsStop) {
    if (run_inside_namespace_with_session()) return;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    AiortcPeer viewer("screen");
    ASSERT_NO_FATAL_FAILURE(offer_and_wait_for_the_card(viewer));
    ASSERT_NO_FATAL_FAILURE(testing::PanelProgram::snapshot_sidebar("screen-share-card.png"));
    answer_the_card("allow");
    ASSERT_NO_FATAL_FAILURE(expect_consent(viewer, true));
    ASSERT_NO_FATAL_FAILURE(expect_picture(viewer));
    ASSERT_NO_FATAL_FAILURE(expect_picture(viewer));

    ASSERT_TRUE(wait_for_text("sidebar", "#share-text", "Your screen is being shared with Laptop."));
    EXPECT_EQ(eval("sidebar", "return document.getElementById('share-bar').hidden;"), false);
    const auto stopped = std::chrono::steady_clock::now();
    eval("sidebar", "document.getElementById('stop-share').click(); return true;");
    EXPECT_TRUE(closes_soon(viewer, stopped, true));
    expect_no_session();
}

TEST_F(ScreenShareOffer, ARefusedViewerHearsSoAndIsClosedWithoutAPicture) {
    if (run_inside_namespace_with_session()) return;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    AiortcPeer viewer("screen");
    ASSERT_NO_FATAL_FAILURE(offer_and_wait_for_the_card(viewer));
    const auto refused = std::chrono::steady_clock::now();
    answer_the_card("deny");
    ASSERT_NO_FATAL_FAILURE(expect_consent(viewer, false));
    EXPECT_TRUE(closes_soon(viewer, refused, false));
    expect_no_session();
}

TEST_F(ScreenShareOffer, TheCloudsCancelClosesTheViewer) {
    if (run_inside_namespace_with_session()) return;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    AiortcPeer viewer("screen");
    ASSERT_NO_FATAL_FAILURE(offer_and_wait_for_the_card(viewer));
    answer_the_card("allow");
    ASSERT_NO_FATAL_FAILURE(expect_consent(viewer, true));
    ASSERT_NO_FATAL_FAILURE(expect_picture(viewer));
    ASSERT_TRUE(wait_for_text("sidebar", "#share-text", "Your screen is being shared with Laptop."));
    const auto cancelled = std::chrono::steady_clock::now();
    cloud.send(dump_json(Json{{"type", "cancel"}, {"id", kOfferId}}));
    EXPECT_TRUE(closes_soon(viewer, cancelled, true));
    expect_no_session();
}

}  // namespace
}  // namespace velmora
