// Another computer opening a folder of this one, in the real program linked to a fake cloud: the
// cloud relays a test consumer's offer as "fs_offer", the side panel asks on a "share_folder"
// card, and the consumer's channel is served once the person here agrees, or ends when they
// refuse; the settings window's Sharing section shows the consumer's session and what it read.
// The program, the fake cloud and the consumer run in a private network namespace with a desktop
// session of its own, so nothing leaves this computer; pictures of the card and of the section go
// to the artifact folder.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/panel_program.hpp"
#include "e2e/private_session.hpp"
#include "shares/share_frames.hpp"
#include "support/fake_cloud.hpp"
#include "support/run_task.hpp"
#include "support/share_consumer.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::run_inside_namespace_with_session;
using testing::ShareConsumer;

constexpr const char* kDeviceId = "5d8a9c3e-2f41-4b7a-9e06-1c2d3e4f5a6b";
constexpr const char* kOfferId = "6f1c2a10-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kShareId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

class FolderShare : public testing::PanelProgram {
protected:
    FakeCloud cloud;
    testing::TempDir dir;
    Runtime rt{2, 2};

    void link_and_share() {
        std::filesystem::create_directories(dir.path() / "Projects");
        std::ofstream(dir.path() / "Projects" / "plan.txt") << "the plan";
        const Json session = cloud.stored_session(kDeviceId);
        Json share = Json::object();
        share["id"] = kShareId;
        share["label"] = "Projects";
        share["kind"] = "folder";
        share["path"] = (dir.path() / "Projects").string();
        share["writable"] = true;
        const Json shares = Json::array({share});
        eval("sidebar", "const s = (await chrome.storage.local.get('settings')).settings || {};"
                        "s.remoteControl = 'on';"
                        "await chrome.storage.local.set({ cloudSession: " + dump_json(session) + ", settings: s, deviceShares: " +
                            dump_json(shares) + " });"
                        "return true;");
        ASSERT_TRUE(cloud.wait_for_text("\"type\":\"hello\"", 30s)) << program->output();
    }

    // The consumer's offer through the cloud, and the program's answer back to it.
    std::shared_ptr<ShareConsumer> offer() {
        ShareConsumer::Options options;
        auto started = testing::run_task(rt, ShareConsumer::start(rt, options));
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
        if (!started) return nullptr;
        auto consumer = *started;
        cloud.send(dump_json(Json{{"type", "fs_offer"}, {"id", kOfferId}, {"share", kShareId}, {"sdp", consumer->offer()},
                                  {"consumer", "Laptop"}}));
        // Two pipelines are built and gather on a machine that may be running every other test.
        const auto answer = cloud.wait_for_text("\"type\":\"fs_answer\"", 60s);
        EXPECT_TRUE(answer) << program->output();
        if (!answer) return nullptr;
        const Json reply = parse_json(*answer).value();
        EXPECT_EQ(reply["id"], kOfferId);
        auto accepted = testing::run_task(rt, consumer->accept(reply["sdp"].get<std::string>()));
        EXPECT_TRUE(accepted.has_value()) << (accepted ? "" : accepted.error());
        EXPECT_TRUE(testing::run_task(rt, consumer->opened(30s)));
        return consumer;
    }

    std::optional<FsrpcFrame> next_frame(ShareConsumer& consumer) {
        auto bytes = testing::run_task(rt, consumer.receive(10s));
        if (!bytes) return std::nullopt;
        return rpc_frame_decode(*bytes).frame;
    }

    // The next frame with this id, the pushed ones (id 0) skipped unless asked for.
    std::optional<FsrpcFrame> frame_with_id(ShareConsumer& consumer, uint32_t id) {
        for (int i = 0; i < 10; ++i) {
            auto f = next_frame(consumer);
            if (!f || f->id == id) return f;
        }
        return std::nullopt;
    }

    std::optional<FsrpcFrame> ask(ShareConsumer& consumer, uint32_t id, FsrpcKind kind, const Json& body) {
        auto sent = testing::run_task(rt, consumer.send(rpc_frame_encode(rpc_frame_new(id, kind, body))));
        EXPECT_TRUE(sent.has_value());
        return frame_with_id(consumer, id);
    }

    void wait_for_card() {
        ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector('#confirms .confirm.once');", 30s))
            << program->output();
    }
};

TEST_F(FolderShare, ApprovingTheCardLetsTheOtherComputerListAndRead) {
    if (run_inside_namespace_with_session()) return;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link_and_share());
    auto consumer = offer();
    ASSERT_TRUE(consumer);
    ASSERT_NO_FATAL_FAILURE(wait_for_card());
    EXPECT_EQ(eval("sidebar", "return document.querySelector('#confirms .confirm').action.name;"), "share_folder");
    EXPECT_EQ(eval("sidebar", "return document.querySelector('#confirms .confirm').action.args;"),
              (Json{{"consumer", "Laptop"}, {"label", "Projects"}, {"kind", "folder"}, {"writable", true}}));
    // The question as it is, and the detail as text with only its "change" bold.
    EXPECT_EQ(text_of("sidebar", "#confirms .confirm .what"), "Let Laptop open and change “Projects”?");
    EXPECT_EQ(eval("sidebar", "const d = document.querySelector('#confirms .confirm .detail');"
                              "return [...d.childNodes].map((n) => n.nodeType === 3 ? 'text' : n.tagName + ':' + n.textContent);"),
              (Json{"text", "STRONG:change", "text"}));
    EXPECT_EQ(text_of("sidebar", "#confirms .confirm .detail"),
              "Laptop is asking to open the folder “Projects” from your AI Velmora account. It will appear there as a "
              "drive they can browse, copy from, and change — they will be able to edit, rename and delete anything "
              "inside it, and those changes happen on this computer. You can stop this at any time from the panel.");
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("folder-share-card.png"));

    eval("sidebar", "document.querySelector('#confirms .confirm button[data-answer=allow]').click(); return true;");
    std::optional<FsrpcFrame> grant;
    for (int i = 0; i < 3 && !(grant && grant->payload.find("\"granted\":true") != std::string::npos); ++i)
        grant = frame_with_id(*consumer, 0);
    ASSERT_TRUE(grant) << program->output();
    EXPECT_EQ(grant->payload, R"({"granted":true,"label":"Projects","writable":true})");

    const auto listing = ask(*consumer, 1, FsrpcKind::List, Json{{"path", ""}});
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->kind, FsrpcKind::Listing) << listing->payload;
    EXPECT_NE(listing->payload.find("\"name\":\"plan.txt\""), std::string::npos) << listing->payload;
    const auto data = ask(*consumer, 2, FsrpcKind::Read, Json{{"path", "plan.txt"}, {"offset", 0}, {"len", 100}});
    ASSERT_TRUE(data);
    ASSERT_EQ(data->kind, FsrpcKind::Data);
    EXPECT_EQ(data->payload, "the plan");
    testing::run_task(rt, consumer->close());
}

TEST_F(FolderShare, RefusingTheCardEndsTheSession) {
    if (run_inside_namespace_with_session()) return;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link_and_share());
    auto consumer = offer();
    ASSERT_TRUE(consumer);
    ASSERT_NO_FATAL_FAILURE(wait_for_card());
    eval("sidebar", "document.querySelector('#confirms .confirm button[data-answer=deny]').click(); return true;");
    std::optional<FsrpcFrame> refusal;
    for (int i = 0; i < 3 && !(refusal && refusal->kind == FsrpcKind::Error); ++i) refusal = frame_with_id(*consumer, 0);
    ASSERT_TRUE(refusal) << program->output();
    ASSERT_EQ(refusal->kind, FsrpcKind::Error);
    EXPECT_NE(refusal->payload.find("\"code\":\"not_approved\""), std::string::npos) << refusal->payload;
    const std::string ended = std::string("[fsshare] session ") + kOfferId + " ended: refused on the computer";
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (program->output().find(ended) == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(program->output().find(ended), std::string::npos) << program->output();
    testing::run_task(rt, consumer->close());
}

TEST_F(FolderShare, TheSharingSectionShowsWhoHasTheShareOpenAndHowMuchTheyRead) {
    if (run_inside_namespace_with_session()) return;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link_and_share());
    auto consumer = offer();
    ASSERT_TRUE(consumer);
    ASSERT_NO_FATAL_FAILURE(wait_for_card());
    eval("sidebar", "document.querySelector('#confirms .confirm button[data-answer=allow]').click(); return true;");
    std::optional<FsrpcFrame> grant;
    for (int i = 0; i < 3 && !(grant && grant->payload.find("\"granted\":true") != std::string::npos); ++i)
        grant = frame_with_id(*consumer, 0);
    ASSERT_TRUE(grant) << program->output();
    const auto data = ask(*consumer, 1, FsrpcKind::Read, Json{{"path", "plan.txt"}, {"offset", 0}, {"len", 100}});
    ASSERT_TRUE(data);
    ASSERT_EQ(data->kind, FsrpcKind::Data);

    ASSERT_NO_FATAL_FAILURE(open_options());
    eval("options", "location.hash = '#sharing'; return true;");
    ASSERT_TRUE(wait_for_text("options", "#sharing-sessions .share-head", "Laptop has “Projects” open"));
    ASSERT_TRUE(wait_for_text("options", "#sharing-sessions .share-use", "8 bytes read · 0 bytes written"));
    EXPECT_EQ(text_of("options", "#sharing-list .share-use"), "In use by Laptop · 8 bytes read or written");
    EXPECT_EQ(eval("options", "return document.getElementById('sharing-sessions-empty').hidden;"), true);
    ASSERT_NO_FATAL_FAILURE(snapshot_options("sharing-in-use"));

    // Stop sharing: the consumer hears why, and the section shows nobody.
    eval("options", "document.querySelector('#sharing-list [data-action=stop]').click(); return true;");
    std::optional<FsrpcFrame> notice;
    for (int i = 0; i < 3 && !(notice && notice->kind == FsrpcKind::Notice); ++i) notice = frame_with_id(*consumer, 0);
    ASSERT_TRUE(notice) << program->output();
    ASSERT_EQ(notice->kind, FsrpcKind::Notice);
    EXPECT_EQ(notice->payload, R"({"reason":"stopped on the computer"})");
    ASSERT_TRUE(wait_until("options", "return document.querySelectorAll('#sharing-sessions li').length === 0"
                                      " && document.querySelectorAll('#sharing-list li').length === 0;"));
    testing::run_task(rt, consumer->close());
}

}  // namespace
}  // namespace velmora
