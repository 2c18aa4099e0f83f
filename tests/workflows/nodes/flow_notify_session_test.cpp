// Runs inside tests/harness/with-session: flow.notify tells the side panel and the desktop, with
// the title cut at 120 characters, and goes on when the desktop shows nothing.
#include <gtest/gtest.h>

#include "platform/desktop/notifications.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_notification_service.hpp"
#include "support/script_helper.hpp"
#include "workflows/nodes/node_executor.hpp"
#include "workflows/nodes/script_client.hpp"

namespace velmora {
namespace {

class FlowNotify : public testing::BrainFixture {
protected:
    Result<NodeOutcome> notify(Json params) {
        scope.input = Json{{"a", 1}};
        Json node{{"type", "flow.notify"}, {"params", std::move(params)}};
        return run_task(execute_node(brain, std::move(node), scope, load_agents_config(*store),
                                     NodeServices{scripts, &notifier}));
    }

    ChildRegistry children;
    ScriptClient scripts{runtime.executor(), children, testing::script_helper_program()};
    DesktopNotifier notifier{"AI Velmora", std::chrono::seconds(5)};
    ExpressionScope scope;
};

TEST_F(FlowNotify, TheDesktopAndTheSidePanelAreToldAndAMissingServiceChangesNothing) {
    testing::FakeNotificationService service;
    ASSERT_TRUE(service.start().has_value());
    std::string long_title;
    for (int i = 0; i < 130; ++i) long_title += "é";
    const std::string cut = long_title.substr(0, 240);  // 120 characters of two bytes

    auto done = notify(Json{{"title", long_title}, {"message", "Run {{ input.a }} finished."}});
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->ports, std::vector<std::string>{"out"});
    EXPECT_EQ(dump_json(done->output), R"({"a":1})");
    ASSERT_TRUE(service.wait_for(1));
    EXPECT_EQ(service.shown().at(0).summary, cut);
    EXPECT_EQ(service.shown().at(0).body, "Run 1 finished.");
    const auto notices = mirror->of_type("info");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(dump_json(notices.at(0)),
              dump_json(Json{{"type", "info"}, {"level", "notice"}, {"text", cut + ": Run 1 finished."}}));

    done = notify(Json{{"message", 0}});
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(service.wait_for(2));
    EXPECT_EQ(service.shown().at(1).summary, "Workflow");
    EXPECT_EQ(service.shown().at(1).body, "");
}

TEST_F(FlowNotify, WithoutANotificationServiceTheNodeStillSucceeds) {
    auto done = notify(Json{{"title", "T"}, {"message", "M"}});
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(mirror->of_type("info").at(0)["text"], "T: M");
}

}  // namespace
}  // namespace velmora
