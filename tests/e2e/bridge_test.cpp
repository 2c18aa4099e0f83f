// The local agent bridge in the real program, against a fake bridge server on 127.0.0.1: a
// navigate the bridge asks for waits for the person at this computer on the side panel's card,
// and a refusal leaves the tab as it was; the settings window switches the bridge and says in
// words whether it is connected.
#include <string>

#include <gtest/gtest.h>

#include "panel_program.hpp"
#include "support/fake_bridge.hpp"
#include "support/loopback_http.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeBridgeServer;
using testing::LoopbackHttp;
using testing::LoopbackReply;

constexpr const char* kHello = R"({"type":"hello","client":"brellix","version":"0.1.0"})";

class BridgeProgram : public testing::PanelProgram {
protected:
    LoopbackHttp site{[](const std::string&) {
        LoopbackReply r = LoopbackReply::html("<!doctype html><title>Bridged</title><p>bridged</p>");
        r.headers.emplace_back("cache-control", "no-store");
        return r;
    }};
    FakeBridgeServer bridge;

    std::string tab_url() {
        auto url = program->request(Json{{"op", "url"}, {"label", "tab-0"}});
        EXPECT_TRUE(url.has_value()) << url.error();
        return url ? url->get<std::string>() : "";
    }
    // Members written over the stored settings, as the settings window writes them.
    void store_settings(const Json& members) {
        eval("sidebar", "const s = (await chrome.storage.local.get('settings')).settings || {};"
                        "Object.assign(s, " + dump_json(members) + ");"
                        "await chrome.storage.local.set({ settings: s }); return true;");
    }
};

TEST_F(BridgeProgram, ANavigateFromTheBridgeAsksFirstAndARefusalLeavesTheTabAsItWas) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string before = tab_url();
    store_settings(Json{{"permissionMode", "ask"}, {"bridgeEnabled", true}, {"bridgePort", bridge.port()}});
    ASSERT_TRUE(bridge.wait_for_text(kHello, 30s));

    const std::string page = site.url("/bridged");
    bridge.send(dump_json(Json{{"type", "tool"}, {"id", "nav-1"}, {"name", "navigate"}, {"args", {{"url", page}}}}));

    // The question is up, on the card of the side panel, for this one request only.
    ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector('.confirm:not(.resolved) button[data-answer=\"deny\"]');"));
    const std::string question = text_of("sidebar", ".confirm:not(.resolved) .what");
    EXPECT_NE(question.find("127.0.0.1"), std::string::npos) << question;
    EXPECT_EQ(eval("sidebar", "return !!document.querySelector('.confirm:not(.resolved) button[data-answer=\"always\"]');"), false)
        << "a request from outside is approved once or not at all";
    EXPECT_EQ(site.request_count(), 0u);
    EXPECT_EQ(tab_url(), before);
    EXPECT_FALSE(bridge.wait_for_text(R"("id":"nav-1")", 0ms)) << "no answer before the person's";

    eval("sidebar", "document.querySelector('.confirm:not(.resolved) button[data-answer=\"deny\"]').click(); return true;");
    const auto answer = bridge.wait_for_text(R"("id":"nav-1")", 30s);
    ASSERT_TRUE(answer);
    const Json reply = Json::parse(answer->text);
    EXPECT_EQ(reply["type"], "result");
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["error"], "");
    ASSERT_TRUE(reply["result"].is_string()) << answer->text;
    const std::string text = reply["result"].get<std::string>();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("Navigated"), std::string::npos) << text;
    EXPECT_EQ(site.request_count(), 0u);
    EXPECT_EQ(tab_url(), before);
}

TEST_F(BridgeProgram, TheSettingsWindowSwitchesTheBridgeAndSaysWhetherItIsConnected) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_options());
    eval("options", "location.hash = '#connectors'; return true;");
    ASSERT_TRUE(wait_until("options", "return document.body.dataset.section === 'connectors';"));
    ASSERT_TRUE(wait_for_text("options", "#bridge-status", "Off."));
    eval("options", std::string(testing::kSetField) + "set('bridge-port', " + dump_json(Json(std::to_string(bridge.port()))) +
                        ", 'change'); return true;");
    ASSERT_TRUE(wait_until("options", "const s = (await chrome.storage.local.get('settings')).settings || {};"
                                      "return s.bridgePort === " + std::to_string(bridge.port()) + ";"));
    eval("options", "document.getElementById('bridge-enabled').click(); return true;");

    ASSERT_TRUE(bridge.wait_for_text(kHello, 30s));
    EXPECT_TRUE(wait_for_text("options", "#bridge-status",
                              "Connected to the bridge program on port " + std::to_string(bridge.port()) + "."));

    eval("options", "document.getElementById('bridge-enabled').click(); return true;");
    EXPECT_TRUE(bridge.wait_for_end(30s));
    EXPECT_TRUE(wait_for_text("options", "#bridge-status", "Off."));
    EXPECT_EQ(eval("options", "return (await chrome.storage.local.get('bridgeStatus')).bridgeStatus;"), "off");
}

}  // namespace
}  // namespace velmora
