// Runs inside tests/harness/with-session: desktop notifications reach a notification service on
// the wrapper's private bus, from any thread, and a desktop without one says so.
#include "platform/desktop/notifications.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_notification_service.hpp"

namespace velmora {
namespace {

TEST(DesktopNotifications, ANotificationReachesTheServiceFromAnyThreadAndNoServiceIsAFailure) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run this binary through tests/harness/with-session";
    const DesktopNotifier notifier("AI Velmora", std::chrono::seconds(5));
    {
        testing::FakeNotificationService service;
        ASSERT_TRUE(service.start().has_value());
        EXPECT_TRUE(notifier.show("Title", "Body text").has_value());
        auto other = std::async(std::launch::async, [&] { return notifier.show("From a worker", "\xff bad bytes"); });
        EXPECT_TRUE(other.get().has_value());
        ASSERT_TRUE(service.wait_for(2));
        const auto shown = service.shown();
        EXPECT_EQ(shown.at(0).app_name, "AI Velmora");
        EXPECT_EQ(shown.at(0).summary, "Title");
        EXPECT_EQ(shown.at(0).body, "Body text");
        EXPECT_EQ(shown.at(1).body, "\xef\xbf\xbd bad bytes");
    }
    const auto refused = notifier.show("Nobody", "listens");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("The desktop did not show the notification: ")) << refused.error();
}

}  // namespace
}  // namespace velmora
