// The screen share as the brain and the cloud reach it: the side panel's "init" and
// "stop_screen_share", and the cloud's "cancel" and "revoke", through the hooks the program fills.
#include <memory>

#include "brain/router/port_router.hpp"
#include "cloud/device_messages.hpp"
#include "cloud/server_messages.hpp"
#include "shares/screen_share_fixture.hpp"
#include "shares/screen_share_offer.hpp"
#include "support/brain_fixture.hpp"

namespace velmora::testing {
namespace {

class ScreenShareBrain : public BrainFixture {
protected:
    ScreenShareBrain() {
        BrainServices s = services();
        s.screen_share = screen;
        sharing = std::make_shared<Brain>(state, runtime, std::move(s));
        sharing->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& m) { m = mirror; });
        set_brain_ready(*sharing);
        fill_screen_share_hooks(hooks, screen);
        tables = std::make_shared<ConnectionTables>(runtime.executor(), hooks);
    }
    ~ScreenShareBrain() override {
        screen->stop(5s);
        settle_brain(sharing);
    }

    void port(Json message) { run_task(handle_port_message(sharing, std::move(message))); }
    void cloud(const Json& message) {
        auto decoded = server_message_from_json(dump_json(message));
        ASSERT_TRUE(decoded) << decoded.error();
        run_task(handle_server_message(sharing, outbox, tables, std::move(*decoded)));
    }
    std::vector<Json> sessions_told() {
        std::vector<Json> out;
        for (const Json& e : mirror->of_type("screen_share")) out.push_back(e["session"]);
        return out;
    }

    ScriptedApprover approver{runtime.executor()};
    FakeCapture capture;
    std::shared_ptr<Brain> sharing;
    std::shared_ptr<ScreenShares> screen = std::make_shared<ScreenShares>(
        runtime, approver.asker(),
        [this] {
            if (sharing) screen_share_status(*sharing);
        },
        ScreenShareTimings{}, capture.run());
    CloudShareHooks hooks;
    std::shared_ptr<ConnectionTables> tables;
    std::shared_ptr<CloudOutbox> outbox = std::make_shared<CloudOutbox>(runtime.executor());
};

TEST_F(ScreenShareBrain, StopsAndCancelsReachOnlyTheSessionTheyName) {
    // Nothing shared: a stop and a cancel find nothing and say nothing.
    mirror->clear();
    port({{"type", "stop_screen_share"}});
    cloud({{"type", "cancel"}, {"id", kOtherScreenId}});
    EXPECT_TRUE(sessions_told().empty());

    auto link = std::make_shared<FakeConnection>();
    screen_share_open(*screen, kScreenId, "Laptop", false, link);
    ASSERT_TRUE(eventually([&] { return !sessions_told().empty() && !sessions_told().back().is_null(); }));
    EXPECT_EQ(sessions_told().back()["id"], kScreenId);
    mirror->clear();
    port({{"type", "init"}});
    ASSERT_FALSE(sessions_told().empty());
    EXPECT_EQ(sessions_told().back()["viewer"], "Laptop");

    // A cancel of another request leaves the share as it is.
    mirror->clear();
    cloud({{"type", "cancel"}, {"id", kOtherScreenId}});
    EXPECT_EQ(screen_share_current_id(*screen), kScreenId);
    EXPECT_EQ(link->closes.load(), 0);
    EXPECT_TRUE(sessions_told().empty());
    EXPECT_TRUE(screen->permit.copy().has_value());

    // Its own id ends it; the permit stays forgotten.
    cloud({{"type", "cancel"}, {"id", kScreenId}});
    EXPECT_FALSE(screen_share_current_id(*screen));
    EXPECT_EQ(link->closes.load(), 1);
    ASSERT_FALSE(sessions_told().empty());
    EXPECT_TRUE(sessions_told().back().is_null());
    EXPECT_FALSE(screen->permit.copy().has_value());

    // The side panel's stop ends the next one.
    auto second = std::make_shared<FakeConnection>();
    screen_share_open(*screen, kOtherScreenId, "Laptop", false, second);
    ASSERT_TRUE(eventually([&] { return screen->permit.copy().has_value(); }));
    port({{"type", "stop_screen_share"}});
    EXPECT_FALSE(screen_share_current_id(*screen));
    EXPECT_EQ(second->closes.load(), 1);
    EXPECT_FALSE(screen->permit.copy().has_value());
    EXPECT_TRUE(sessions_told().back().is_null());
}

}  // namespace
}  // namespace velmora::testing
