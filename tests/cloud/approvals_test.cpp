// How a request from outside asks the person at this computer: a card in the side panel when a
// panel is attached, else a message dialog (kept off screen here and answered through its seam),
// each refused by silence once the deadline passes, and taken back when the asker stops waiting.
#include "cloud/approvals.hpp"

#include <set>
#include <string>
#include <vector>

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

ApprovalPrompt prompt_for(const std::string& command) {
    ApprovalPrompt prompt = command_prompt();
    prompt.notification_body = command;
    prompt.action["args"]["command"] = command;
    prompt.dialog_text = "Your AI Velmora account asked to run this on this computer:\n\n" + command;
    return prompt;
}

std::string command_of_dialog(const ShownDialog& d) {
    const auto at = d.request.text.rfind("\n\n");
    return at == std::string::npos ? d.request.text : d.request.text.substr(at + 2);
}

class Approvals : public RemoteFixture {
protected:
    std::future<bool> ask(ApprovalPrompt prompt) {
        return asio::co_spawn(asio::make_strand(runtime.context()), run_approval_sequence(brain, std::move(prompt)),
                              asio::use_future);
    }

    void show_at_once(size_t n) {
        brain->cloud->desktop.with([&](CloudDesktop& d) {
            d.limits.shown_at_once = n;
            d.limits.waiting_line_delay = 0ms;
        });
    }

    // The commands asked about and not answered yet: the cards (whose question is out) with a
    // panel, the dialogs without one.
    std::set<std::string> on_screen(bool panel) {
        std::set<std::string> out;
        if (!panel) {
            for (const auto& d : dialogs.open_dialogs()) out.insert(command_of_dialog(d));
            return out;
        }
        std::set<std::string> pending;
        for (const auto& p : pending_confirmation_list(*brain)) pending.insert(p.id);
        for (const Json& asked : mirror->of_type("confirm"))
            if (pending.count(asked["id"].get<std::string>())) out.insert(asked["action"]["args"]["command"].get<std::string>());
        return out;
    }
    bool wait_for_on_screen(bool panel, const std::set<std::string>& want) {
        return wait_for([&] { return on_screen(panel) == want; });
    }
    // Refuses the question on screen about `command`.
    void refuse(bool panel, const std::string& command) {
        if (!panel) {
            for (const auto& d : dialogs.open_dialogs())
                if (command_of_dialog(d) == command) dialogs.close(d.id);
            return;
        }
        std::set<std::string> pending;
        for (const auto& p : pending_confirmation_list(*brain)) pending.insert(p.id);
        for (const Json& asked : mirror->of_type("confirm"))
            if (asked["action"]["args"]["command"] == command && pending.count(asked["id"].get<std::string>()))
                resolve_confirmation(*brain, asked["id"].get<std::string>(), false, false);
    }
    // What the side panel's waiting line says last; -1 before it said anything.
    int waiting_line() {
        const auto told = mirror->of_type("questions_waiting");
        return told.empty() ? -1 : told.back()["count"].get<int>();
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

TEST_F(Approvals, ACardWhosePanelGoesBecomesADialogWhileAPanelThatConnectsAgainKeepsIt) {
    struct Case {
        const char* what;
        void (*change)(Brain&);
        bool to_dialog;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"the panel's page went (its port detached)", [](Brain& b) { b.port.detach("panel-port"); }, true},
             {"the panel connected again", [](Brain& b) { (void)b.port.attach("panel-port-2"); }, false},
         }) {
        attach_panel();
        mirror->clear();
        auto answer = ask(command_prompt());
        const auto pending = wait_for_pending(1);
        ASSERT_EQ(pending.size(), 1u) << c.what;
        c.change(*brain);
        if (c.to_dialog) {
            const auto shown = wait_for_dialog();
            ASSERT_TRUE(shown) << c.what;
            EXPECT_EQ(shown->request.text, command_prompt().dialog_text) << "the same question";
            EXPECT_TRUE(pending_confirmation_list(*brain).empty()) << "the card is withdrawn";
            const auto resolved = mirror->of_type("confirm_resolved");
            ASSERT_EQ(resolved.size(), 1u) << c.what;
            EXPECT_EQ(resolved[0]["approved"], false);
            ASSERT_TRUE(dialogs.answer("Run it"));
            EXPECT_TRUE(answer.get()) << c.what;
        } else {
            ASSERT_EQ(pending_confirmation_list(*brain).size(), 1u) << c.what;
            resolve_confirmation(*brain, pending[0].id, true, false);
            EXPECT_TRUE(answer.get()) << c.what;
            EXPECT_TRUE(dialogs.open_dialogs().empty()) << c.what;
        }
        brain->port.detach("panel-port-2");
    }
}

TEST_F(Approvals, AFloodShowsAFewQuestionsAtATimeAndTheRestWaitTheirTurnInOrder) {
    for (bool panel : {true, false}) {
        if (panel) attach_panel();
        else brain->port.detach("panel-port");
        show_at_once(3);
        mirror->clear();
        // One after the other, each once the one before has its place: the order of arrival.
        std::vector<std::future<bool>> answers;
        std::set<std::string> first_shown;
        for (int i = 0; i < 8; ++i) {
            const std::string command = "echo " + std::to_string(i);
            answers.push_back(ask(prompt_for(command)));
            if (i < 3) {
                first_shown.insert(command);
                ASSERT_TRUE(wait_for_on_screen(panel, first_shown)) << "panel " << panel << " " << command;
            } else {
                ASSERT_TRUE(wait_for([&] { return waiting_line() == i - 2; })) << "panel " << panel << " " << command;
            }
        }
        EXPECT_EQ(on_screen(panel), (std::set<std::string>{"echo 0", "echo 1", "echo 2"}));
        EXPECT_EQ(mirror->of_type("questions_waiting").back()["text"], "5 more requests are waiting for your answer.");
        if (panel) EXPECT_TRUE(dialogs.open_dialogs().empty()) << "a waiting question is no dialog either";
        else EXPECT_TRUE(pending_confirmation_list(*brain).empty()) << "a waiting question is no card either";

        // Each answer lets the first one waiting in.
        refuse(panel, "echo 1");
        EXPECT_FALSE(answers[1].get());
        ASSERT_TRUE(wait_for_on_screen(panel, {"echo 0", "echo 2", "echo 3"})) << "panel " << panel;
        ASSERT_TRUE(wait_for([&] { return waiting_line() == 4; }));
        struct Step {
            const char* refuse;
            std::set<std::string> then_shown;
        };
        for (const Step& step : std::vector<Step>{{"echo 0", {"echo 2", "echo 3", "echo 4"}},
                                                  {"echo 2", {"echo 3", "echo 4", "echo 5"}},
                                                  {"echo 3", {"echo 4", "echo 5", "echo 6"}},
                                                  {"echo 4", {"echo 5", "echo 6", "echo 7"}},
                                                  {"echo 5", {"echo 6", "echo 7"}},
                                                  {"echo 6", {"echo 7"}},
                                                  {"echo 7", {}}}) {
            refuse(panel, step.refuse);
            ASSERT_TRUE(wait_for_on_screen(panel, step.then_shown)) << "panel " << panel << " after " << step.refuse;
        }
        for (size_t i = 0; i < answers.size(); ++i)
            if (i != 1) EXPECT_FALSE(answers[i].get()) << "echo " << i;
        ASSERT_TRUE(wait_for([&] { return waiting_line() == 0; })) << "the line goes once none waits";
        EXPECT_EQ(mirror->of_type("questions_waiting").back()["text"], "");

        // After the flood a single request asks as ever.
        auto later = ask(prompt_for("echo later"));
        ASSERT_TRUE(wait_for_on_screen(panel, {"echo later"})) << "panel " << panel;
        if (panel) resolve_confirmation(*brain, pending_confirmation_list(*brain).at(0).id, true, false);
        else ASSERT_TRUE(dialogs.answer("Run it"));
        EXPECT_TRUE(later.get());
    }
}

TEST_F(Approvals, ARequestStillWaitingAtItsDeadlineIsRefusedWithoutBeingShown) {
    attach_panel();
    show_at_once(1);
    // The first question holds the one place on screen for as long as the test needs.
    auto first = ask(prompt_for("echo first"));
    ASSERT_EQ(wait_for_pending(1).size(), 1u);
    set_deadline(50ms);
    auto second = ask(prompt_for("echo second"));
    auto third = ask(prompt_for("echo third"));
    EXPECT_FALSE(second.get());
    EXPECT_FALSE(third.get());
    EXPECT_EQ(wait_for_asked(1).size(), 1u) << "only the first was ever a card";
    ASSERT_TRUE(wait_for([&] { return waiting_line() == 0; }));
    resolve_confirmation(*brain, pending_confirmation_list(*brain).at(0).id, true, false);
    EXPECT_TRUE(first.get());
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
