// The local agent bridge in the real program, against a fake bridge server on 127.0.0.1: the
// settings window switches the bridge and says in words whether it is connected.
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
