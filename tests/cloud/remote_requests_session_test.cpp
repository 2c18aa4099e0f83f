// What the person at this computer is told of the cloud's requests through the desktop's
// notification service (a fake one on the session's private bus).
#include <gtest/gtest.h>

#include "cloud/remote_fixture.hpp"
#include "platform/desktop/notifications.hpp"
#include "support/fake_notification_service.hpp"

namespace velmora {
namespace {

using namespace testing;

class RemoteNotifications : public RemoteFixture {
protected:
    RemoteNotifications() {
        auto started = service.start();
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
        brain->cloud->desktop.with([&](CloudDesktop& d) { d.notifier = &notifier; });
    }

    FakeNotificationService service;
    DesktopNotifier notifier;
};

TEST_F(RemoteNotifications, AQuestionIsAnnouncedWithTheCommandOnOneLine) {
    set_mode("ask");
    const std::string command = "ls\t-la\n  /tmp  " + std::string(200, 'x');
    handle(exec_message(command));
    ASSERT_TRUE(service.wait_for(1));
    const auto shown = service.shown();
    EXPECT_EQ(shown[0].app_name, "AI Velmora");
    EXPECT_EQ(shown[0].summary, "AI Velmora — approval needed");
    EXPECT_EQ(shown[0].body, ("ls -la /tmp " + std::string(200, 'x')).substr(0, 120));
    // The question is put whatever the notification did.
    const auto dialog = wait_for_dialog();
    ASSERT_TRUE(dialog);
    dialogs.close(dialog->id);
    wait_all_handled();
}

TEST_F(RemoteNotifications, AnIncomingCallIsAnnouncedWithItsCaller) {
    handle_now(Json{{"type", "call_ring"}, {"call", kOtherId}, {"from", "Lab PC.2"}});
    ASSERT_TRUE(service.wait_for(1));
    EXPECT_EQ(service.shown()[0].summary, "Incoming call");
    EXPECT_EQ(service.shown()[0].body, "Lab PC.2 is calling — open AI Velmora to answer");
}

}  // namespace
}  // namespace velmora
