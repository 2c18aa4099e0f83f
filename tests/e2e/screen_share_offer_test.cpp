// A viewer's "rtc_offer" from the account cloud in the real program linked to a fake cloud on
// 127.0.0.1, through the screen-share hook the program installs: the offer gets its reply, and
// the program goes on running and answering the cloud and the test hook after it. The program
// and the fake cloud run in a private network namespace with a desktop session of its own, since
// an offer builds a peer link.
#include <string>

#include <gtest/gtest.h>

#include "e2e/panel_program.hpp"
#include "e2e/private_session.hpp"
#include "support/fake_cloud.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::run_inside_namespace_with_session;

constexpr const char* kDeviceId = "5d8a9c3e-2f41-4b7a-9e06-1c2d3e4f5a6b";
constexpr const char* kOfferId = "7a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
constexpr const char* kToolsId = "8b3c4d5e-6f7a-4b2c-9d3e-4f5a6b7c8d9e";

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

}  // namespace
}  // namespace velmora
