// Runs inside tests/harness/with-session: a scheduled run's end is shown on the desktop, and a
// run of any other source shows nothing.
#include <gtest/gtest.h>

#include "platform/desktop/notifications.hpp"
#include "support/fake_notification_service.hpp"
#include "support/graph_run_fixture.hpp"

namespace velmora {
namespace {

class ScheduleNotice : public testing::GraphRunFixture {
protected:
    ScheduleNotice() { engine.notifier = &notifier; }
    DesktopNotifier notifier{"AI Velmora", std::chrono::seconds(5)};
};

TEST_F(ScheduleNotice, AScheduledRunsEndIsShownWithItsOutcome) {
    testing::FakeNotificationService service;
    ASSERT_TRUE(service.start().has_value());
    store_graphs(parse(R"([{"id":"ok","name":"Fine","nodes":[{"id":"a","type":"flow.noop"}]},
        {"id":"bad","nodes":[{"id":"f","type":"flow.stop","params":{"error":true,"message":"boom"}}]}])"));
    run_stored(0, "manual");
    run_stored(0, "schedule");
    run_stored(1, "schedule");
    ASSERT_TRUE(service.wait_for(2));
    const auto shown = service.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].summary, "Workflow: Fine");
    EXPECT_EQ(shown[0].body, "Completed successfully.");
    EXPECT_EQ(shown[1].summary, "Workflow: Untitled");
    EXPECT_EQ(shown[1].body, "flow.stop: boom");
}

}  // namespace
}  // namespace velmora
