// How a request from outside asks the person at this computer: a card in the side panel when a
// panel is attached, else a message dialog (kept off screen here and answered through its seam),
// each refused by silence once the deadline passes, and taken back when the asker stops waiting.
#include "cloud/approvals.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include "brain/confirmations.hpp"
#include "cloud/remote_fixture.hpp"

namespace velmora {
namespace {

using namespace testing;

ApprovalPrompt command_prompt() {
    ApprovalPrompt prompt;
    prompt.notification_title = "AI Velmora — approval needed";
    prompt.notification_body = "ls -la";
    prompt.action = Json{{"name", "run_command"}, {"args", {{"command", "ls -la"}, {"cwd", ""}}},
                         {"label", "Run a command from your web account"}};
    prompt.dialog_text = "Your AI Velmora account asked to run this on this computer:\n\nls -la";
    return prompt;
}

class Approvals : public RemoteFixture {
protected:
    std::future<bool> ask(ApprovalPrompt prompt) {
        return asio::co_spawn(asio::make_strand(runtime.context()), run_approval_sequence(brain, std::move(prompt)),
                              asio::use_future);
    }
};

Task<bool> ask_until(std::shared_ptr<Brain> brain, ApprovalPrompt prompt, std::shared_ptr<StopSignal> stop) {
    using namespace asio::experimental::awaitable_operators;
    auto question = run_approval_sequence(std::move(brain), std::move(prompt));
    auto stopped = stop->wait();
    auto outcome = co_await (std::move(question) || std::move(stopped));
    co_return outcome.index() == 0 && std::get<0>(outcome);
}

TEST_F(Approvals, WithAPanelTheQuestionIsACardOnlyAndHoldsForThisRequest) {
    attach_panel();
    for (bool approve : {true, false}) {
        mirror->clear();
        auto answer = ask(command_prompt());
        const auto pending = wait_for_pending(1);
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].site, "system");
        EXPECT_EQ(pending[0].origin, ConfirmOrigin::outside);
        EXPECT_TRUE(dialogs.open_dialogs().empty()) << "no dialog beside the card";
        const auto asked = wait_for_asked(1);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0]["host"], "system");
        EXPECT_EQ(asked[0]["once"], true) << "the panel offers no Always";
        EXPECT_EQ(asked[0]["action"]["label"], "Run a command from your web account");
        // Even "always" remembers nothing: the settings stay as they were.
        resolve_confirmation(*brain, pending[0].id, approve, true);
        EXPECT_EQ(answer.get(), approve);
        EXPECT_TRUE(local("settings").is_null());
    }
}

TEST_F(Approvals, WithoutAPanelTheQuestionIsADialogWithTheCallersWords) {
    struct Case {
        const char* title;
        const char* confirm;
        const char* refuse;
        const char* press;  // nullptr: the caller takes it down
        bool approved;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"Run this on your computer?", "Run it", "Don't run it", "Run it", true},
             {"Run this on your computer?", "Run it", "Don't run it", "Don't run it", false},
             {"Let your web account read this file?", "Allow", "Don't allow", "Allow", true},
             {"Let your web account read this file?", "Allow", "Don't allow", nullptr, false},
         }) {
        ApprovalPrompt prompt = command_prompt();
        prompt.dialog_title = c.title;
        prompt.confirm_button = c.confirm;
        prompt.refuse_button = c.refuse;
        auto answer = ask(prompt);
        const auto shown = wait_for_dialog();
        ASSERT_TRUE(shown) << c.title;
        EXPECT_EQ(shown->request.title, c.title);
        EXPECT_EQ(shown->request.text, prompt.dialog_text);
        EXPECT_EQ(shown->request.confirm_button, c.confirm);
        EXPECT_EQ(shown->request.refuse_button, c.refuse);
        EXPECT_TRUE(pending_confirmation_list(*brain).empty()) << "no card without a panel";
        if (c.press) ASSERT_TRUE(dialogs.answer(c.press));
        else dialogs.close(shown->id);
        EXPECT_EQ(answer.get(), c.approved) << c.title << " " << (c.press ? c.press : "closed");
        EXPECT_TRUE(dialogs.open_dialogs().empty());
    }
}

TEST_F(Approvals, SilenceUntilTheDeadlineRefusesAndTakesTheQuestionBack) {
    set_deadline(100ms);
    {
        auto answer = ask(command_prompt());
        ASSERT_TRUE(wait_for_dialog());
        EXPECT_FALSE(answer.get());
        EXPECT_TRUE(dialogs.open_dialogs().empty()) << "the dialog is taken down";
    }
    attach_panel();
    {
        auto answer = ask(command_prompt());
        const auto pending = wait_for_pending(1);
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_FALSE(answer.get());
        EXPECT_TRUE(pending_confirmation_list(*brain).empty());
        const auto resolved = mirror->of_type("confirm_resolved");
        ASSERT_EQ(resolved.size(), 1u);
        EXPECT_EQ(resolved[0]["approved"], false) << "the card shows it refused";
        // An answer after the deadline reaches no one.
        resolve_confirmation(*brain, pending[0].id, true, false);
        EXPECT_EQ(mirror->of_type("confirm_resolved").size(), 1u);
    }
}

TEST_F(Approvals, AnAskerThatStopsWaitingTakesItsQuestionBack) {
    for (bool panel : {false, true}) {
        if (panel) attach_panel();
        auto stop = std::make_shared<StopSignal>(runtime.executor());
        auto answer = asio::co_spawn(asio::make_strand(runtime.context()), ask_until(brain, command_prompt(), stop),
                                     asio::use_future);
        if (panel) ASSERT_EQ(wait_for_pending(1).size(), 1u);
        else ASSERT_TRUE(wait_for_dialog());
        stop->fire();
        EXPECT_FALSE(answer.get());
        EXPECT_TRUE(dialogs.open_dialogs().empty());
        EXPECT_TRUE(pending_confirmation_list(*brain).empty());
    }
}

TEST_F(Approvals, WithNoDialogsToShowTheAnswerIsNo) {
    brain->cloud->desktop.with([](CloudDesktop& d) { d.dialogs = nullptr; });
    EXPECT_FALSE(ask(command_prompt()).get());
}

TEST_F(Approvals, ADeadlineOnTheCardAloneRefusesOnlyOnceItHasPassed) {
    attach_panel();
    auto answer = asio::co_spawn(asio::make_strand(runtime.context()),
                                 approval_with_deadline(confirm_prompt(brain, command_prompt().action, "system",
                                                                       ConfirmOrigin::outside),
                                                        std::chrono::milliseconds(60000)),
                                 asio::use_future);
    const auto pending = wait_for_pending(1);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
    resolve_confirmation(*brain, pending[0].id, true, false);
    EXPECT_TRUE(answer.get());
}

}  // namespace
}  // namespace velmora
