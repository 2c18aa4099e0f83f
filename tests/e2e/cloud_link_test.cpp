// Linking this computer to the account cloud in the real program, the way a person does it: the
// options page's Account section asks for a code, the cloud (a fake on 127.0.0.1) approves it,
// the device socket opens with its greeting and the page says so; the remote-control switch then
// ends the socket. Pictures of the section with the code and linked go to the artifact folder.
#include <string>

#include <gtest/gtest.h>

#include "e2e/panel_program.hpp"
#include "support/fake_cloud.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::FakeReply;

constexpr const char* kPollToken = "poll-e2e-1";
constexpr const char* kDeviceId = "5d8a9c3e-2f41-4b7a-9e06-1c2d3e4f5a6b";

class CloudLink : public testing::PanelProgram {
protected:
    FakeCloud cloud;

    void SetUp() override {
        PanelProgram::SetUp();
        // The program polls the link every 100 ms instead of every few seconds.
        program_env["VELMORA_TEST_CLOUD_POLL_MS"] = "100";
        cloud.route_always("POST", "/api/device-links",
                           FakeReply::json(200, Json{{"code", "WXYZ-2345"},
                                                     {"verification_uri", "/link/approve"},
                                                     {"poll_token", kPollToken},
                                                     {"expires_in_seconds", 600}}));
        cloud.route_always("GET", std::string("/api/device-links/") + kPollToken,
                           FakeReply::json(200, Json{{"status", "pending"}}));
    }

    void click(const std::string& selector) {
        const Json r = eval("options", "const e = document.querySelector(" + dump_json(Json(selector)) +
                                           "); if (!e) return false; e.click(); return true;");
        EXPECT_EQ(r, true) << selector;
    }
    // The settings window at the main window's size, pictured into the artifact folder.
    void picture(const std::string& name) {
        ASSERT_TRUE(program->request(Json{{"op", "resize"}, {"label", "options"}, {"width", 1360}, {"height", 900}})
                        .has_value());
        ASSERT_TRUE(wait_until("options", "return window.innerWidth === 1360 && window.innerHeight === 900;"));
        // Two frames drawn after the last change, so the picture is of what the page shows now.
        eval("options", "window.scrollTo(0, 0);"
                        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
        auto shot = program->request(Json{{"op", "snapshot"},
                                          {"label", "options"},
                                          {"path", (testing::artifact_dir() / ("options-" + name + ".png")).string()}});
        ASSERT_TRUE(shot.has_value()) << shot.error();
    }
};

TEST_F(CloudLink, TheOptionsPageLinksThisComputerAndTheSwitchEndsRemoteControl) {
    ASSERT_NO_FATAL_FAILURE(start());
    // This person's account cloud is the fake: plain http is allowed on this computer.
    eval("sidebar", "const s = (await chrome.storage.local.get('settings')).settings || {};"
                    "s.cloud = { baseUrl: " + dump_json(Json(cloud.url())) + " };"
                    "await chrome.storage.local.set({ settings: s }); return true;");
    ASSERT_NO_FATAL_FAILURE(open_options());
    click("#sections a[href='#account']");
    ASSERT_TRUE(wait_until("options", "return document.body.dataset.section === 'account';"));
    ASSERT_TRUE(wait_for_text("options", "#cloud-status", "Not linked yet."));
    EXPECT_EQ(eval("options", "return document.getElementById('remote-control').checked;"), false);

    click("#cloud-link");
    ASSERT_TRUE(wait_for_text("options", "#cloud-code", "WXYZ-2345"));
    EXPECT_EQ(eval("options", "return document.getElementById('cloud-code-box').hidden;"), false);
    const auto asked = cloud.requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().target, "/api/device-links");
    EXPECT_EQ(asked.front().json()["os"], "linux");
    ASSERT_TRUE(cloud.wait_for_requests(asked.size() + 1)) << "the program polls the link";
    ASSERT_TRUE(wait_for_text("options", "#cloud-link-result", "Waiting for you to confirm the code…"));
    // Where no browser can be opened from here (as in this session), the page shows the address
    // to open instead of the reason.
    const Json address = eval("options", "const e = document.getElementById('cloud-approval-address');"
                                         "return e.hidden ? null : e.textContent;");
    if (!address.is_null()) {
        EXPECT_EQ(address, cloud.url() + "/link/approve");
        EXPECT_EQ(text_of("options", "#cloud-code-lead"), "Open this address in your browser and confirm this code there:");
    }
    ASSERT_NO_FATAL_FAILURE(picture("account-code"));

    // The person approves the code in the console; the cloud says so at the next poll.
    cloud.route("GET", std::string("/api/device-links/") + kPollToken,
                FakeReply::json(200, Json{{"status", "approved"},
                                          {"device_id", kDeviceId},
                                          {"access_token", "e2e-access"},
                                          {"refresh_token", "e2e-refresh"},
                                          {"expires_in_seconds", 3600}}));
    const auto hello = cloud.wait_for_text("\"type\":\"hello\"", 30s);
    ASSERT_TRUE(hello) << program->output();
    EXPECT_EQ(*hello, std::string(R"({"type":"hello","device_id":")") + kDeviceId +
                          R"(","os":"linux","app_version":"1.3.0","folders":[]})");
    ASSERT_EQ(cloud.upgrades().size(), 1u);
    EXPECT_EQ(cloud.upgrades()[0].header("authorization"), "Bearer e2e-access");

    ASSERT_TRUE(wait_for_text("options", "#cloud-status", "Linked and connected: your account can reach this computer."));
    ASSERT_TRUE(wait_until("options", "return document.getElementById('remote-control').checked;"));
    ASSERT_TRUE(wait_until("options", "return document.getElementById('cloud-code-box').hidden;"));
    EXPECT_EQ(text_of("options", "#cloud-link"), "Link again");
    ASSERT_NO_FATAL_FAILURE(picture("account-linked"));

    // Remote control off: the socket is closed with a close frame, and the page says so.
    click("#remote-control");
    ASSERT_TRUE(cloud.wait_for_end(30s));
    const auto received = cloud.received();
    EXPECT_NE(std::find(received.begin(), received.end(), "close"), received.end());
    ASSERT_TRUE(wait_for_text("options", "#cloud-status", "Linked. Remote control is off."));
    EXPECT_EQ(eval("options", "return (await chrome.storage.local.get('settings')).settings.remoteControl;"), "off");
    EXPECT_EQ(cloud.connection_count(), 1u);
}

// An approval carrying a 2 MiB access token once froze saving for minutes: the page now says why
// the link was not made, and nothing of it is stored.
TEST_F(CloudLink, AnApprovalWithATokenTooLongIsRefusedOnThePageWithASentence) {
    ASSERT_NO_FATAL_FAILURE(start());
    eval("sidebar", "const s = (await chrome.storage.local.get('settings')).settings || {};"
                    "s.cloud = { baseUrl: " + dump_json(Json(cloud.url())) + " };"
                    "await chrome.storage.local.set({ settings: s }); return true;");
    ASSERT_NO_FATAL_FAILURE(open_options());
    click("#sections a[href='#account']");
    ASSERT_TRUE(wait_until("options", "return document.body.dataset.section === 'account';"));
    cloud.route_always("GET", std::string("/api/device-links/") + kPollToken,
                       FakeReply::json(200, Json{{"status", "approved"},
                                                 {"device_id", kDeviceId},
                                                 {"access_token", std::string(2 << 20, 'a')},
                                                 {"refresh_token", "e2e-refresh"},
                                                 {"expires_in_seconds", 3600}}));
    click("#cloud-link");
    ASSERT_TRUE(wait_for_text("options", "#cloud-link-result",
                              "AI Velmora sent an access token longer than 16 KiB, so this computer was not linked."))
        << program->output();
    EXPECT_EQ(eval("options", "return document.getElementById('cloud-code-box').hidden;"), true);
    EXPECT_EQ(text_of("options", "#cloud-status"), "Not linked yet.");
    EXPECT_EQ(cloud.connection_count(), 0u) << "no session, no device socket";
    ASSERT_NO_FATAL_FAILURE(picture("link-refused"));
}

}  // namespace
}  // namespace velmora
