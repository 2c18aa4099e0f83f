// Long tasks in the real program, as a person meets them in the side panel: a chat that asks for
// long-running work offers long-task mode, Start runs the Manager, Executor and Auditor rounds
// against a fake provider that answers each role by its prompt, the card follows the rounds, and
// a task the program was killed in the middle of comes back paused and resumes with its next round.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brain/longtask/longtask_records.hpp"
#include "e2e/panel_program.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the panel programs' helpers

FakeReply chat_answer(const std::string& text) {
    return FakeReply::json(200, {{"model", kModel},
                                 {"choices", Json::array({{{"index", 0},
                                                           {"message", {{"role", "assistant"}, {"content", text}}},
                                                           {"finish_reason", "stop"}}})}});
}

// The text of the last user message of a request.
std::string last_user_text(const Json& body) {
    std::string text;
    for (const Json& m : body.value("messages", Json::array()))
        if (m.value("role", "") == "user" && m["content"].is_string()) text = m["content"].get<std::string>();
    return text;
}

Json subtask(const std::string& title) {
    return {{"action", "subtask"},
            {"title", title},
            {"instructions", "Move the photos of " + title.substr(title.size() - 4) + " into their own folder."},
            {"acceptance", Json::array({"The folder " + title.substr(title.size() - 4) + " exists"})}};
}

// The three roles of a long task, answered by what their prompts ask. The Manager plans the
// subtasks given, then declares the goal done; every audit passes with one verified item.
class Roles {
public:
    explicit Roles(std::vector<std::string> subtasks) : subtasks_(std::move(subtasks)) {}

    FakeReply answer(const CapturedRequest& request) {
        const Json body = request.json();
        if (body.value("stream", false)) return streamed_text("I will work on that.");
        const std::string text = last_user_text(body);
        if (text.find("Decide the single next step") != std::string::npos) {
            std::lock_guard lock(mutex_);
            manager_prompts_.push_back(text);
            if (planned_ < subtasks_.size()) return chat_answer(dump_json(subtask(subtasks_[planned_++])));
            return chat_answer(dump_json(Json{{"action", "done"}, {"summary", "Every year has its folder."}}));
        }
        if (text.find("You are executing round") != std::string::npos) {
            if (text.find("SUBTASK: " + held_) != std::string::npos && !held_.empty()) wait_for_release();
            return chat_answer("Moved the photos; see the new folder.");
        }
        if (text.find("Audit round result") != std::string::npos)
            return chat_answer(dump_json(Json{{"verdict", "pass"},
                                              {"report", "The folder is there."},
                                              {"verified", Json::array({{{"summary", "Folder made"}, {"evidence", "ls"}}})},
                                              {"remaining", Json::array()}}));
        return title_reply();
    }

    // The Executor of this subtask waits until release().
    void hold(std::string title) { held_ = std::move(title); }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }
    std::vector<std::string> manager_prompts() {
        std::lock_guard lock(mutex_);
        return manager_prompts_;
    }

private:
    void wait_for_release() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 30s, [&] { return released_; });
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    std::string held_;
    const std::vector<std::string> subtasks_;
    size_t planned_ = 0;
    std::vector<std::string> manager_prompts_;
};

class LongTaskPanel : public PanelProgram {
protected:
    void TearDown() override {
        if (roles) roles->release();
        PanelProgram::TearDown();
    }

    void script_roles(std::vector<std::string> subtasks) {
        roles = std::make_shared<Roles>(std::move(subtasks));
        fake.respond([r = roles](const CapturedRequest& request) { return r->answer(request); });
    }

    // Clicks the button with this text inside the element the selector finds.
    void click(const std::string& selector, const std::string& text) {
        const Json clicked = eval("sidebar", "const b = [...document.querySelectorAll(" + dump_json(Json(selector + " button")) +
                                                 ")].find((b) => b.textContent === " + dump_json(Json(text)) +
                                                 "); if (!b) return false; b.click(); return true;");
        ASSERT_EQ(clicked, true) << selector << " has no button " << text;
    }

    ::testing::AssertionResult wait_for_message(const std::string& text) {
        return wait_until("sidebar", "return [...document.querySelectorAll('#messages .msg.assistant')].some((m) => "
                                     "m.textContent === " + dump_json(Json(text)) + ");");
    }

    Json assistant_texts() {
        return eval("sidebar", "return [...document.querySelectorAll('#messages .msg.assistant')].map((m) => m.textContent);");
    }

    std::shared_ptr<Roles> roles;
};

TEST_F(LongTaskPanel, AnOfferedLongTaskRunsItsRoundsToDoneWithTheCardFollowing) {
    ASSERT_NO_FATAL_FAILURE(start());
    use_the_fake({{"baseUrl", fake.url("/v1")}});
    script_roles({"Sort 2023", "Sort 2024"});
    roles->hold("Sort 2024");

    send("Keep going until the photo archive is sorted by year");
    ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector('#messages .msg.offer');"));
    ASSERT_TRUE(wait_for_message("I will work on that."));
    ASSERT_TRUE(wait_until("sidebar", "return document.getElementById('stop').hidden;")) << "the chat turn ends";
    click("#messages .msg.offer", "Start");

    // Round 2's Executor is held: the card shows the round at work and the first round's audit.
    ASSERT_TRUE(wait_for_text("sidebar", "#longtask .lt-round", "Round 2/10 — Sort 2024"));
    EXPECT_EQ(text_of("sidebar", "#longtask .lt-head"), "Long task running");
    EXPECT_EQ(text_of("sidebar", "#longtask .lt-criteria li"), "The folder 2024 exists");
    EXPECT_EQ(text_of("sidebar", "#longtask .lt-verdict.pass"), "Round 1 audit passed: The folder is there.");
    EXPECT_EQ(text_of("sidebar", "#longtask .lt-facts"), "1 verified · €0.00 spent of €2.00");
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("longtask-round.png"));
    roles->release();

    const std::string closing = "Long task done after 2 rounds, 2 verified results. Every year has its folder.";
    ASSERT_TRUE(wait_for_message(closing));
    ASSERT_TRUE(wait_for_text("sidebar", "#longtask .lt-head", "Long task done"));
    EXPECT_EQ(text_of("sidebar", "#longtask .lt-facts"), "2 rounds · 2 verified · €0.00 spent of €2.00");
    EXPECT_EQ(eval("sidebar", "return document.querySelectorAll('#longtask button').length;"), 0)
        << "a finished task offers nothing to resume";
    const Json texts = assistant_texts();
    ASSERT_EQ(texts.size(), 5u) << dump_json(texts);
    EXPECT_EQ(texts[1], "Long task started: Keep going until the photo archive is sorted by year");
    EXPECT_EQ(texts[2], "Round 1/10 — Sort 2023");
    EXPECT_EQ(texts[3], "Round 2/10 — Sort 2024");
    EXPECT_EQ(texts[4], closing);
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("longtask-done.png"));

    const Json stored = eval("sidebar", "const id = (await chrome.storage.local.get('activeConversationId')).activeConversationId;"
                                        "return (await chrome.storage.local.get('longtask:' + id))['longtask:' + id];");
    EXPECT_EQ(stored["status"], "done");
    EXPECT_EQ(stored["rounds"].size(), 2u);
    EXPECT_EQ(stored["goal"], "Keep going until the photo archive is sorted by year");
}

// A task with one audited round, stored as running: the program ended in the middle of round 2.
Json interrupted_task() {
    LongTaskState state;
    state.goal = "Sort the photo archive by year";
    state.status = LongTaskStatus::running;
    state.created_ms = state.updated_ms = 1700000000000;
    RoundRecord round;
    round.round = 1;
    round.attempt = 1;
    round.subtask = Subtask{"st-r1", "Sort 2023", "Move the photos of 2023.", {"The folder 2023 exists"}};
    round.executor_summary = "Moved them.";
    round.audit = AuditVerdict{Verdict::pass, "Checked.", {}, {}};
    round.started_ms = round.ended_ms = 1700000000000;
    state.rounds.push_back(round);
    state.verified.push_back(VerifiedItem{1, "st-r1", "Folder 2023 made", "ls"});
    return long_task_to_json(state);
}

TEST_F(LongTaskPanel, ATaskLeftRunningComesBackPausedAndResumesWithItsNextRound) {
    ASSERT_NO_FATAL_FAILURE(start());
    use_the_fake({{"baseUrl", fake.url("/v1")}});
    const Json seed{{"conversations", Json::array({{{"id", "c_seeded1"}, {"title", "Sorting photos"},
                                                    {"createdAt", 1700000000000}, {"updatedAt", 1700000000000}}})},
                    {"activeConversationId", "c_seeded1"},
                    {"conv:c_seeded1", Json::array()},
                    {"longtask:c_seeded1", interrupted_task()},
                    {"longtaskIndex", Json::array({"c_seeded1"})}};
    eval("sidebar", "await chrome.storage.local.set(" + dump_json(seed) + "); return true;");
    ASSERT_NO_FATAL_FAILURE(restart());

    ASSERT_TRUE(wait_for_text("sidebar", "#longtask .lt-head", "Long task paused (app restart)"));
    EXPECT_EQ(text_of("sidebar", "#longtask .lt-facts"), "1 round · 1 verified");
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("longtask-paused.png"));

    script_roles({"Sort 2024"});
    click("#longtask", "Resume");
    ASSERT_TRUE(wait_for_message("Long task done after 2 rounds, 2 verified results. Every year has its folder."));
    EXPECT_EQ(assistant_texts(), Json::array({"Round 2/10 — Sort 2024",
                                              "Long task done after 2 rounds, 2 verified results. Every year has its folder."}));
    const auto prompts = roles->manager_prompts();
    ASSERT_FALSE(prompts.empty());
    EXPECT_NE(prompts[0].find("ROUNDS USED: 1 of 10"), std::string::npos) << prompts[0];
    EXPECT_NE(prompts[0].find("Folder 2023 made"), std::string::npos) << "the verified progress carries over";
}

}  // namespace
}  // namespace velmora
