// What the person at this computer is told of the cloud's requests through the desktop's
// notification service (a fake one on the session's private bus).
#include <fmt/format.h>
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

TEST_F(RemoteNotifications, AFloodIsOneNotificationAndALaterOneSaysHowManyWait) {
    set_mode("ask");
    brain->cloud->desktop.with([](CloudDesktop& d) {
        d.limits.notification_gap = std::chrono::hours(1);
        d.limits.waiting_line_delay = 0ms;
    });
    auto id = [](int i) { return fmt::format("00000000-0000-4000-8000-{:012d}", i); };
    for (int i = 0; i < 20; ++i) handle(exec_message("echo " + std::to_string(i), 30000, "", id(i)));
    // All twenty are in: five dialogs, fifteen waiting their turn.
    ASSERT_TRUE(wait_for([&] {
        const auto told = mirror->of_type("questions_waiting");
        return !told.empty() && told.back()["count"] == 15;
    }));
    ASSERT_TRUE(wait_for([&] { return dialogs.open_dialogs().size() == 5; }));
    // Once the gap has gone by, the next request's notification says how many wait.
    brain->cloud->desktop.with([](CloudDesktop& d) { d.limits.notification_gap = 0ms; });
    handle(exec_message("echo last", 30000, "", id(20)));
    ASSERT_TRUE(service.wait_for(2));
    const auto shown = service.shown();
    ASSERT_EQ(shown.size(), 2u) << "one for the flood, one for the request after the gap";
    const auto count_first = shown[0].body.starts_with("echo ") ? 0u : 1u;
    EXPECT_TRUE(shown[count_first].body.starts_with("echo ")) << shown[count_first].body;
    EXPECT_EQ(shown[1 - count_first].summary, "AI Velmora — approval needed");
    EXPECT_EQ(shown[1 - count_first].body, "21 requests are waiting for your answer.");
}

TEST_F(RemoteNotifications, AnIncomingCallIsAnnouncedWithItsCaller) {
    handle_now(Json{{"type", "call_ring"}, {"call", kOtherId}, {"from", "Lab PC.2"}});
    ASSERT_TRUE(service.wait_for(1));
    EXPECT_EQ(service.shown()[0].summary, "Incoming call");
    EXPECT_EQ(service.shown()[0].body, "Lab PC.2 is calling — open AI Velmora to answer");
}

}  // namespace
}  // namespace velmora
