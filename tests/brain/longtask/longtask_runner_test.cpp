// Long tasks run for real: the roles are sub-agent turns against a scripted model on 127.0.0.1
// that answers by the role named in the request's system prompt, the state goes through a real
// store, and the brain's events are recorded as the side panel would see them.
#include "brain/longtask/longtask_runner.hpp"

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brain/brain.hpp"
#include "brain/cloud_prices.hpp"
#include "cloud/cloud_state.hpp"
#include "platform/net/http_client.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_provider.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::CapturedRequest;
using testing::FakeReply;
using Texts = std::vector<std::string>;

constexpr const char* kConv = "c_long";

Json parse(const char* text) { return parse_json(text).value(); }

// --- Settings and profiles -----------------------------------------------------------------

TEST(LongTaskSettings, CountsTakeOnlyJsonIntegersAndTheBudgetAnyNumber) {
    struct Case {
        const char* settings;
        uint32_t rounds, steps, retries;
        double budget;
    };
    const std::vector<Case> cases = {
        {R"({})", 10, 20, 2, 2.0},
        {R"({"longTaskMaxRounds":0,"longTaskExecutorSteps":0,"longTaskMaxRetries":-3})", 1, 1, 0, 2.0},
        {R"({"longTaskMaxRounds":45,"longTaskExecutorSteps":500,"longTaskMaxRetries":9})", 30, 120, 5, 2.0},
        {R"({"longTaskMaxRounds":5.0,"longTaskExecutorSteps":1e1,"longTaskMaxRetries":1.5})", 10, 20, 2, 2.0},
        {R"({"longTaskMaxRounds":"7","longTaskExecutorSteps":null,"longTaskMaxRetries":true})", 10, 20, 2, 2.0},
        {R"({"longTaskMaxRounds":9223372036854775807,"longTaskExecutorSteps":9223372036854775808})", 30, 20, 2, 2.0},
        {R"({"longTaskMaxRounds":-9223372036854775808,"longTaskMaxRetries":3})", 1, 20, 3, 2.0},
        {R"({"taskBudgetEuro":-1})", 10, 20, 2, 0.0},
        {R"({"taskBudgetEuro":"3"})", 10, 20, 2, 2.0},
        {R"({"taskBudgetEuro":0.5})", 10, 20, 2, 0.5},
        {R"({"taskBudgetEuro":4})", 10, 20, 2, 4.0},
        {R"({"taskBudgetEuro":null})", 10, 20, 2, 2.0},
    };
    for (const auto& c : cases) {
        const LongTaskLimits got = long_task_limits(parse(c.settings));
        EXPECT_EQ(got.max_rounds, c.rounds) << c.settings;
        EXPECT_EQ(got.executor_steps, c.steps) << c.settings;
        EXPECT_EQ(got.max_retries, c.retries) << c.settings;
        EXPECT_DOUBLE_EQ(got.budget_euro, c.budget) << c.settings;
    }
}

TEST(LongTaskSettings, RoleProfilesComeFromTheCatalogueWithTheRoleModelAsFallback) {
    const Json settings = parse(R"({"longTaskManagerModel":"  plan-model ","longTaskExecutorModel":"   ",
                                    "longTaskAuditorModel":7})");
    AgentCatalogue catalogue = agent_catalogue(Json::object(), Json());
    const AgentProfile manager = long_task_role_profile(LongTaskRole::manager, catalogue, settings, 33);
    EXPECT_EQ(manager.name, "longtask-manager");
    EXPECT_EQ(manager.model, "plan-model");
    EXPECT_FALSE(manager.maxSteps) << "the Manager keeps the catalogue's step setting";
    EXPECT_FALSE(manager.prompt.empty());

    const AgentProfile executor = long_task_role_profile(LongTaskRole::executor, catalogue, settings, 33);
    EXPECT_EQ(executor.model, "");
    EXPECT_EQ(executor.maxSteps, 33u);
    EXPECT_EQ(long_task_role_profile(LongTaskRole::auditor, catalogue, settings, 33).model, "");

    for (AgentProfile& p : catalogue)
        if (p.name == "longtask-auditor") p.model = "own/model";
    EXPECT_EQ(long_task_role_profile(LongTaskRole::auditor, catalogue, parse(R"({"longTaskAuditorModel":"x"})"), 1).model,
              "own/model");

    const AgentProfile bare = long_task_role_profile(LongTaskRole::auditor, {}, settings, 5);
    EXPECT_EQ(bare.name, "longtask-auditor");
    EXPECT_EQ(bare.label, "longtask-auditor");
    EXPECT_EQ(bare.mode, "primary");
    EXPECT_FALSE(bare.maxSteps);
}

TEST(LongTaskSettings, ANewTaskStartsRunningWithNothingDone) {
    const LongTaskState s = new_long_task_state("Goal", {"req"}, 1234);
    EXPECT_EQ(dump_json(long_task_to_json(s)),
              R"({"version":1,"goal":"Goal","constraints":["req"],"verified":[],"remaining":[],"rounds":[],)"
              R"("attempts":{},"failedSubtasks":[],"spentEuro":0.0,"status":"running","pauseReason":null,)"
              R"("createdMs":1234,"updatedMs":1234})");
}

// --- Runs against a scripted model ---------------------------------------------------------

Json chat_reply(const std::string& text, const Json& usage) {
    Json reply{{"model", "m"},
               {"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}}})}};
    if (!usage.is_null()) reply["usage"] = usage;
    return reply;
}

std::string content_text(const Json& message) {
    const Json* content = json_member(message, "content");
    if (!content) return "";
    if (content->is_string()) return content->get<std::string>();
    std::string out;
    if (content->is_array())
        for (const Json& part : *content) out += json_string_member(part, "text").value_or("");
    return out;
}

// One scripted answer of a role: the reply text, or a failure status; `before` runs on the
// server's thread when the request arrives (to stop the run while the role waits).
struct Answer {
    std::string text;
    int status = 200;
    std::function<void()> before;
};

const char* const kRoles[] = {"longtask-manager", "longtask-executor", "longtask-auditor"};

class LongTaskRun : public testing::BrainFixture {
protected:
    LongTaskRun() {
        task_brain->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& m) { m = mirror; });
        CloudAccess access;
        access.base_url = [base = fake.url()] { return base; };
        access.access_token = [] { return cloud_token(); };
        task_brain->cloud_prices->set_access(std::move(access));
        fake.respond([this](const CapturedRequest& r) { return answer(r); });
        // A conversation with a title of its own, so no title call reaches the model.
        write_local({{"conversations", Json::array({{{"id", kConv}, {"title", "Long work"}}})},
                     {"activeConversationId", kConv},
                     {"settings", custom_settings()}});
    }

    ~LongTaskRun() override { testing::settle_brain(task_brain); }

    static Task<Result<std::string>> cloud_token() { co_return std::string("cloud-token"); }

    Json custom_settings(Json extra = Json::object()) {
        return testing::custom_provider_settings(fake.url("/v1/"), "m", extra);
    }

    // The account cloud on the fake: every reply of `tokens` prompt tokens, priced per million.
    void use_priced_cloud(double price_per_1m, double tokens, Json extra = Json::object()) {
        Json s{{"provider", "cloud"}, {"cloud", {{"baseUrl", fake.url()}}}, {"models", {{"cloud", "m"}}}};
        for (auto& [k, v] : extra.items()) s[k] = v;
        // The cloud's token goes only to the cloud that issued it: the session names the fake.
        write_local({{"settings", s},
                     {"cloudSession", {{"baseUrl", fake.url()}, {"accessToken", "t"}, {"refreshToken", "r"},
                                       {"expiresAt", 4102444800000}}}});
        std::lock_guard lock(mutex);
        prices = Json{{"data", Json::array({{{"id", "m"},
                                             {"pricing", {{"prompt_per_1m", price_per_1m}, {"completion_per_1m", 0}}}}})}};
        usage = Json{{"prompt_tokens", tokens}, {"completion_tokens", 0}};
    }

    void script(const std::string& role, std::vector<Answer> answers) {
        std::lock_guard lock(mutex);
        for (auto& a : answers) scripted[role].push_back(std::move(a));
    }

    FakeReply answer(const CapturedRequest& request) {
        std::unique_lock lock(mutex);
        if (request.target == "/v1/models") return FakeReply::json(200, prices);
        const Json body = request.json();
        const Json& messages = body["messages"];
        const std::string system = messages.empty() ? "" : content_text(messages[0]);
        std::string role = "?";
        for (const char* r : kRoles)
            if (system.find(std::string("running as the \"") + r + "\" agent") != std::string::npos) role = r;
        asked.push_back(role);
        tasks.push_back(messages.size() > 1 ? content_text(messages[1]) : "");
        auto& queue = scripted[role];
        if (queue.empty()) return FakeReply::json(500, {{"error", {{"message", "nothing scripted for " + role}}}});
        Answer a = std::move(queue.front());
        queue.pop_front();
        const Json cost = usage;
        lock.unlock();
        if (a.before) a.before();
        if (a.status != 200) return FakeReply::json(a.status, {{"error", {{"message", "the model is down"}}}});
        return FakeReply::json(200, chat_reply(a.text, cost));
    }

    void run(std::optional<LongTaskRequest> request) {
        run_task(run_long_task(task_brain, kConv, std::move(request)));
    }
    static LongTaskRequest request(std::string goal, Texts requirements = {}) {
        return LongTaskRequest{std::move(goal), std::move(requirements), std::string("c_other")};
    }

    Texts roles_asked() {
        std::lock_guard lock(mutex);
        return asked;
    }
    std::string task_text(size_t i) {
        std::lock_guard lock(mutex);
        return i < tasks.size() ? tasks[i] : "";
    }

    // "type" of each event, with the phase of the "longtask" ones.
    Texts event_kinds() const {
        Texts out;
        for (const Json& e : mirror->events()) {
            std::string kind = json_string_member(e, "type").value_or("?");
            if (kind == "longtask") kind += ":" + json_string_member(e, "phase").value_or("?");
            out.push_back(kind);
        }
        return out;
    }
    Texts assistant_texts() const {
        Texts out;
        for (const Json& m : store->store_get(std::string("conv:") + kConv))
            if (json_string_member(m, "role") == "assistant") out.push_back(json_string_member(m, "text").value_or(""));
        return out;
    }
    LongTaskState stored() const {
        auto s = load_long_task(*store, kConv);
        EXPECT_TRUE(s) << "the stored task is readable";
        return s ? *s : LongTaskState{};
    }
    void store_task(const LongTaskState& s) { save_long_task(*store, kConv, s); }
    Json phase_event(const std::string& phase) const {
        for (const Json& e : mirror->of_type("longtask"))
            if (json_string_member(e, "phase") == phase) return e;
        return Json();
    }

    // One round that the Manager plans, the Executor does and the Auditor passes.
    void script_passing_round(const std::string& title) {
        script("longtask-manager", {{subtask(title)}});
        script("longtask-executor", {{"did " + title}});
        script("longtask-auditor", {{pass()}});
    }

    static std::string subtask(const std::string& title, const char* criterion = "it exists") {
        return dump_json(Json{{"action", "subtask"},
                              {"title", title},
                              {"instructions", "Do " + title},
                              {"acceptance", Json::array({criterion})}});
    }
    static std::string pass(Json verified = Json::array(), Json remaining = Json::array(), std::string report = "ok") {
        return dump_json(Json{{"verdict", "pass"}, {"report", report}, {"verified", verified}, {"remaining", remaining}});
    }
    static std::string fail_audit(std::string report) {
        return dump_json(Json{{"verdict", "fail"}, {"report", report}});
    }
    // A round that passed, as the state records it.
    static RoundRecord passed_round(uint32_t n) {
        RoundRecord r;
        r.round = n;
        r.subtask.id = "st-r" + std::to_string(n);
        r.subtask.title = "Part " + std::to_string(n);
        r.attempt = 1;
        r.audit = AuditVerdict{Verdict::pass, "ok", {}, {}};
        return r;
    }

    std::shared_ptr<Brain> task_brain = std::make_shared<Brain>(state, runtime, services(), HttpClient::create().value(),
                                                                ProviderEndpoints{}, short_timings(),
                                                                [] { return cloud_token(); });

    static ProviderTimings short_timings() {
        ProviderTimings t;
        t.retries = 0;  // a failing model fails at once
        return t;
    }

    std::mutex mutex;
    std::map<std::string, std::deque<Answer>> scripted;
    Texts asked;
    Texts tasks;
    Json prices = Json{{"data", Json::array()}};
    Json usage;
    // After what its responder reads, so its thread has ended before they go.
    testing::FakeProvider fake;
};

TEST_F(LongTaskRun, TwoAuditedRoundsThenDone) {
    script("longtask-manager", {{subtask("Write index")}, {subtask("Style it")}, {R"({"action":"done","summary":"Site built."})"}});
    script("longtask-executor", {{"Wrote /tmp/site/index.html"}, {"Added style.css"}});
    script("longtask-auditor",
           {{"Checked it. " + pass(parse(R"([{"summary":"index exists","evidence":"/tmp/site/index.html"}])"),
                                   parse(R"(["style it"])"))},
            {pass(Json::array(), Json::array(), "style.css is linked from index.html")}});
    run(request("Build a site", {"Use plain HTML"}));

    EXPECT_EQ(event_kinds(),
              (Texts{"running", "assistant", "budget",
                     "longtask:round_started", "assistant", "longtask:audit_verdict", "longtask:verified_progress", "budget",
                     "longtask:round_started", "assistant", "longtask:audit_verdict", "longtask:verified_progress", "budget",
                     "longtask:done", "assistant", "turn_done", "running"}));
    const auto events = mirror->events();
    EXPECT_EQ(dump_json(events[0]), R"({"type":"running","value":true,"conv":"c_long"})");
    EXPECT_EQ(dump_json(events[2]), R"({"type":"budget","spentEuro":0.0,"budgetEuro":2.0,"conv":"c_long"})");
    EXPECT_EQ(dump_json(events[3]), R"({"type":"longtask","phase":"round_started","conv":"c_long","round":1,)"
                                    R"("maxRounds":10,"attempt":1,"subtask":{"title":"Write index","acceptance":["it exists"]}})");
    EXPECT_EQ(dump_json(events[5]),
              R"({"type":"longtask","phase":"audit_verdict","conv":"c_long","round":1,"verdict":"pass","report":"ok"})");
    EXPECT_EQ(dump_json(events[6]), R"({"type":"longtask","phase":"verified_progress","conv":"c_long","verifiedCount":1,)"
                                    R"("remaining":["style it"]})");
    EXPECT_EQ(dump_json(events[13]), R"({"type":"longtask","phase":"done","conv":"c_long","reason":null,"rounds":2,)"
                                     R"("verifiedCount":2,"spentEuro":0.0})");
    EXPECT_EQ(dump_json(events[15]), R"({"type":"turn_done","conv":"c_long"})");
    EXPECT_EQ(dump_json(events[16]), R"({"type":"running","value":false})");

    EXPECT_EQ(assistant_texts(), (Texts{"Long task started: Build a site", "Round 1/10 — Write index",
                                        "Round 2/10 — Style it",
                                        "Long task done after 2 rounds, 2 verified results. Site built."}));
    EXPECT_EQ(roles_asked(), (Texts{"longtask-manager", "longtask-executor", "longtask-auditor", "longtask-manager",
                                    "longtask-executor", "longtask-auditor", "longtask-manager"}));
    EXPECT_EQ(task_text(0), "GOAL: Build a site\nCONSTRAINTS:\n- Use plain HTML\n\nROUNDS USED: 0 of 10\n\n"
                            "Decide the single next step for this long-running task and reply with ONLY the JSON object.");
    EXPECT_EQ(task_text(1),
              "You are executing round 1 of 10 of a larger task. Do ONLY this subtask.\n\nSUBTASK: Write index\n\n"
              "INSTRUCTIONS:\nDo Write index\n\nACCEPTANCE CRITERIA (an independent auditor will verify these against "
              "real artifacts):\n- it exists\n\nCONTEXT FROM THE TASK SO FAR:\nGOAL: Build a site\nCONSTRAINTS:\n- Use "
              "plain HTML\n\nFinish with a short report: what you did and where the evidence is (paths, URLs, command "
              "output).");
    EXPECT_EQ(task_text(2),
              "Audit round result. SUBTASK: Write index\n\nACCEPTANCE CRITERIA:\n- it exists\n\nTHE EXECUTOR REPORTS "
              "(unverified — do NOT trust it):\nWrote /tmp/site/index.html\n\nVerify EACH criterion against real "
              "artifacts with your read-only tools (read the files, open the pages, run read-only commands). Cite "
              "evidence per criterion. Then reply with ONLY the JSON object.");
    EXPECT_NE(task_text(3).find("REMAINING WORK:\n- style it\nVERIFIED PROGRESS (audited — trust it, never redo it):\n"
                                "- [round 1] index exists (evidence: /tmp/site/index.html)\n\nROUNDS USED: 1 of 10"),
              std::string::npos)
        << task_text(3);

    EXPECT_EQ(dump_json(store->store_get(std::string("longtask:") + kConv)["verified"]),
              R"([{"round":1,"subtaskId":"st-r1","summary":"index exists","evidence":"/tmp/site/index.html"},)"
              R"({"round":2,"subtaskId":"st-r2","summary":"Style it","evidence":"style.css is linked from index.html"}])");
    const LongTaskState s = stored();
    EXPECT_EQ(s.status, LongTaskStatus::done);
    EXPECT_FALSE(s.pause_reason);
    EXPECT_EQ(s.goal, "Build a site");
    EXPECT_EQ(s.constraints, (Texts{"Use plain HTML"}));
    ASSERT_EQ(s.rounds.size(), 2u);
    EXPECT_EQ(s.rounds[0].subtask.id, "st-r1");
    EXPECT_EQ(s.rounds[1].subtask.id, "st-r2");
    EXPECT_EQ(s.rounds[0].executor_summary, "Wrote /tmp/site/index.html");
    EXPECT_TRUE(s.remaining.empty()) << "a pass with an empty list empties it";
    EXPECT_TRUE(s.attempts.empty());
    EXPECT_EQ(s.spent_euro, 0.0) << "only the cloud is priced";
    EXPECT_GE(s.updated_ms, s.created_ms);
    EXPECT_EQ(dump_json(store->store_get("longtaskIndex")), "[]");
    EXPECT_FALSE(agent_is_busy(*task_brain));
}

TEST_F(LongTaskRun, ASubtaskIsRetriedUntilItsRetriesAreUsedUpThenTheManagerPlansAround) {
    write_local({{"settings", custom_settings({{"longTaskMaxRetries", 2}})}});
    LongTaskState s = new_long_task_state("Goal", {}, 1);
    for (uint32_t n = 1; n <= 3; ++n) s.rounds.push_back(passed_round(n));
    s.status = LongTaskStatus::paused;
    s.pause_reason = "stopped";
    store_task(s);
    script("longtask-manager", {{subtask("Deploy")}, {R"({"action":"abort","reason":"The server refuses uploads."})"}});
    script("longtask-executor", {{"tried 1"}, {"tried 2"}, {"tried 3"}});
    script("longtask-auditor", {{fail_audit("no upload 1")}, {fail_audit("no upload 2")}, {fail_audit("no upload 3")}});
    run(std::nullopt);

    EXPECT_EQ(roles_asked(), (Texts{"longtask-manager", "longtask-executor", "longtask-auditor", "longtask-executor",
                                    "longtask-auditor", "longtask-executor", "longtask-auditor", "longtask-manager"}));
    const LongTaskState after = stored();
    ASSERT_EQ(after.rounds.size(), 6u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(after.rounds[3 + i].round, 4 + i);
        EXPECT_EQ(after.rounds[3 + i].subtask.id, "st-r4");
        EXPECT_EQ(after.rounds[3 + i].attempt, 1 + i);
    }
    ASSERT_EQ(after.failed_subtasks.size(), 1u);
    EXPECT_EQ(after.failed_subtasks[0].subtask.id, "st-r4");
    EXPECT_EQ(after.failed_subtasks[0].report, "no upload 3");
    EXPECT_EQ(after.failed_subtasks[0].round, 6u);
    EXPECT_TRUE(after.attempts.empty());
    EXPECT_EQ(after.status, LongTaskStatus::failed);
    EXPECT_NE(task_text(7).find("FAILED SUBTASKS (do not reissue as-is; plan around them):\n- Deploy — audit: no upload 3\n"
                                "\nROUNDS USED: 6 of 10"),
              std::string::npos)
        << task_text(7);
    EXPECT_EQ(assistant_texts(), (Texts{"Round 4/10 — Deploy", "Round 5/10 (attempt 2) — Deploy",
                                        "Round 6/10 (attempt 3) — Deploy", "Long task stopped: The server refuses uploads."}));
    const auto starts = mirror->of_type("longtask");
    Texts attempts;
    for (const Json& e : starts)
        if (json_string_member(e, "phase") == "round_started") attempts.push_back(dump_json(e["attempt"]));
    EXPECT_EQ(attempts, (Texts{"1", "2", "3"}));
}

TEST_F(LongTaskRun, WithNoRetriesAnUnreadableAuditGivesTheSubtaskUpAtOnce) {
    write_local({{"settings", custom_settings({{"longTaskMaxRetries", 0}})}});
    script("longtask-manager", {{subtask("Publish")}, {R"({"action":"abort"})"}});
    script("longtask-executor", {{"published"}});
    script("longtask-auditor", {{"It looks fine to me."}, {"Still fine, honestly."}});
    run(request("Publish the notes"));

    EXPECT_EQ(roles_asked(), (Texts{"longtask-manager", "longtask-executor", "longtask-auditor", "longtask-auditor",
                                    "longtask-manager"}));
    EXPECT_NE(task_text(3).find("Then reply with ONLY the JSON object.\n\nYour previous reply could not be used (the "
                                "reply carries no JSON object). Reply with ONLY the JSON object."),
              std::string::npos)
        << task_text(3);
    const LongTaskState s = stored();
    ASSERT_EQ(s.rounds.size(), 1u);
    ASSERT_TRUE(s.rounds[0].audit);
    EXPECT_EQ(s.rounds[0].audit->verdict, Verdict::fail);
    EXPECT_EQ(s.rounds[0].audit->report, "The audit reply was unreadable; the round is treated as failed.");
    ASSERT_EQ(s.failed_subtasks.size(), 1u);
    EXPECT_EQ(s.failed_subtasks[0].subtask.id, "st-r1");
    EXPECT_TRUE(s.attempts.empty());
    EXPECT_EQ(s.status, LongTaskStatus::failed);
    EXPECT_EQ(assistant_texts().back(), "Long task stopped: the Manager judged the goal unreachable.");
    EXPECT_EQ(phase_event("audit_verdict")["verdict"], "fail");
}

TEST_F(LongTaskRun, TwoUnreadableManagerRepliesPauseTheTaskAndAResumeAsksAgain) {
    script("longtask-manager", {{"Let me think about the goal first."}, {R"({"action":"Done"})"}});
    run(request("Write a report"));

    EXPECT_EQ(roles_asked(), (Texts{"longtask-manager", "longtask-manager"}));
    EXPECT_NE(task_text(1).find("reply with ONLY the JSON object.\n\nYour previous reply could not be used (the reply "
                                "carries no JSON object). Reply with ONLY the JSON object."),
              std::string::npos);
    LongTaskState s = stored();
    EXPECT_EQ(s.status, LongTaskStatus::paused);
    EXPECT_EQ(s.pause_reason, "manager_parse");
    EXPECT_TRUE(s.rounds.empty());
    EXPECT_EQ(assistant_texts().back(),
              "Long task paused — the Manager's replies could not be read twice in a row. Resume to try again.");
    EXPECT_EQ(dump_json(phase_event("paused")),
              R"({"type":"longtask","phase":"paused","conv":"c_long","reason":"manager_parse","rounds":0,)"
              R"("verifiedCount":0,"spentEuro":0.0})");
    EXPECT_EQ(dump_json(store->store_get("longtaskIndex")), R"(["c_long"])");

    script("longtask-manager", {{R"({"action":"done"})"}});
    run(std::nullopt);
    EXPECT_EQ(roles_asked().size(), 3u);
    EXPECT_EQ(stored().status, LongTaskStatus::done);
    EXPECT_EQ(assistant_texts().back(), "Long task done after 0 rounds, 0 verified results.");
}

TEST_F(LongTaskRun, AResumeAtTheRoundLimitPausesAgainWithoutARound) {
    write_local({{"settings", custom_settings({{"longTaskMaxRounds", 2}})}});
    LongTaskState s = new_long_task_state("Goal", {}, 1);
    s.rounds = {passed_round(1), passed_round(2)};
    s.verified = {VerifiedItem{1, "st-r1", "one", ""}};
    s.status = LongTaskStatus::paused;
    s.pause_reason = "rounds";
    store_task(s);
    run(std::nullopt);

    EXPECT_TRUE(roles_asked().empty());
    EXPECT_EQ(stored().rounds.size(), 2u);
    EXPECT_EQ(stored().pause_reason, "rounds");
    EXPECT_EQ(assistant_texts(), (Texts{"Long task paused at the 2-round limit (1 results verified). Resume to continue."}));
    EXPECT_EQ(event_kinds(), (Texts{"running", "budget", "longtask:paused", "assistant", "turn_done", "running"}));
}

TEST_F(LongTaskRun, AStopInAnyRolePausesWithoutARoundAndCountsWhatTheRoundCost) {
    struct Case {
        const char* role;
        size_t turns;  // model calls made before the stop ended the run
    };
    for (auto [role, turns] : std::initializer_list<Case>{
             {"longtask-manager", 1}, {"longtask-executor", 2}, {"longtask-auditor", 3}}) {
        SCOPED_TRACE(role);
        mirror->clear();
        {
            std::lock_guard lock(mutex);
            scripted.clear();
            asked.clear();
            tasks.clear();
        }
        store->store_write_area("local", Json{{std::string("longtask:") + kConv, nullptr}, {std::string("conv:") + kConv, Json::array()}});
        use_priced_cloud(0.25, 1000000, {{"taskBudgetEuro", 10}});
        // The stop comes while the role waits for its model.
        const auto stop_in = [&, stopping = std::string(role)](const char* r) -> std::function<void()> {
            if (stopping != r) return {};
            return [this] { request_stop(*task_brain); };
        };
        script("longtask-manager", {{subtask("Collect"), 200, stop_in("longtask-manager")}});
        script("longtask-executor", {{"collected", 200, stop_in("longtask-executor")}});
        script("longtask-auditor", {{pass(), 200, stop_in("longtask-auditor")}});
        run(request("Collect the data"));

        EXPECT_EQ(roles_asked().size(), turns);
        const LongTaskState s = stored();
        EXPECT_EQ(s.status, LongTaskStatus::paused);
        EXPECT_EQ(s.pause_reason, "stopped");
        EXPECT_TRUE(s.rounds.empty());
        EXPECT_TRUE(s.attempts.empty()) << "a stop never uses up a retry";
        // Every call that reached the model is counted, also the one the stop cut short when its
        // reply still came in.
        EXPECT_GE(s.spent_euro, 0.25 * (turns - 1));
        EXPECT_LE(s.spent_euro, 0.25 * turns);
        EXPECT_EQ(assistant_texts().back(), "Long task paused (0 results verified). Resume to continue.");
        EXPECT_FALSE(agent_is_busy(*task_brain));
    }
}

TEST_F(LongTaskRun, AFailedModelCallInTheAuditPausesInsteadOfFailingTheWork) {
    use_priced_cloud(0.25, 1000000, {{"taskBudgetEuro", 10}, {"longTaskMaxRetries", 0}});
    script("longtask-manager", {{subtask("Measure")}});
    script("longtask-executor", {{"measured"}});
    script("longtask-auditor", {{"", 503}});
    run(request("Measure it"));

    EXPECT_EQ(roles_asked(), (Texts{"longtask-manager", "longtask-executor", "longtask-auditor"}));
    const LongTaskState s = stored();
    EXPECT_EQ(s.status, LongTaskStatus::paused);
    EXPECT_EQ(s.pause_reason, "provider_error");
    EXPECT_TRUE(s.rounds.empty());
    EXPECT_TRUE(s.failed_subtasks.empty()) << "an outage never gives a subtask up";
    EXPECT_TRUE(s.attempts.empty());
    EXPECT_DOUBLE_EQ(s.spent_euro, 0.5);
    EXPECT_TRUE(phase_event("audit_verdict").is_null()) << "no verdict was given";
    // The provider's own sentence says why, not only that nothing was verified.
    EXPECT_EQ(assistant_texts().back(),
              "Long task paused — the model call failed: 503 Service Unavailable — the model is down — the provider had "
              "a temporary error. Try again shortly. Resume when the provider answers again.");
    EXPECT_EQ(phase_event("paused")["reason"], "provider_error");
}

TEST_F(LongTaskRun, TheBudgetPausesBeforeTheNextRound) {
    use_priced_cloud(0.125, 1000000, {{"taskBudgetEuro", 0.3}});
    script_passing_round("Draft");
    run(request("Draft the text"));

    EXPECT_EQ(roles_asked().size(), 3u) << "round 2 never starts";
    const LongTaskState s = stored();
    EXPECT_EQ(s.pause_reason, "budget");
    ASSERT_EQ(s.rounds.size(), 1u);
    EXPECT_DOUBLE_EQ(s.rounds[0].spent_euro, 0.375);
    EXPECT_DOUBLE_EQ(s.spent_euro, 0.375);
    const auto budgets = mirror->of_type("budget");
    ASSERT_EQ(budgets.size(), 2u);
    EXPECT_EQ(dump_json(budgets[0]), R"({"type":"budget","spentEuro":0.0,"budgetEuro":0.3,"conv":"c_long"})");
    EXPECT_EQ(dump_json(budgets[1]), R"({"type":"budget","spentEuro":0.375,"budgetEuro":0.3,"conv":"c_long"})");
    EXPECT_EQ(assistant_texts().back(), "Long task paused — the task budget is spent (1 results verified so far). Raise "
                                        "it in Settings → Behavior and resume.");

    // Resumed with the same budget it pauses again at once.
    run(std::nullopt);
    EXPECT_EQ(roles_asked().size(), 3u);
    EXPECT_EQ(stored().pause_reason, "budget");
}

TEST_F(LongTaskRun, AnInfiniteCostIsStoredReadablyAndStillOverTheBudget) {
    use_priced_cloud(1e300, 1e10, {{"taskBudgetEuro", 5}});
    script_passing_round("Spend");
    run(request("Spend it all"));

    const auto budgets = mirror->of_type("budget");
    ASSERT_EQ(budgets.size(), 2u);
    EXPECT_EQ(dump_json(budgets[1]), R"({"type":"budget","spentEuro":null,"budgetEuro":5.0,"conv":"c_long"})");
    EXPECT_TRUE(phase_event("paused")["spentEuro"].is_null());
    const LongTaskState s = stored();
    EXPECT_EQ(s.pause_reason, "budget");
    EXPECT_EQ(s.spent_euro, std::numeric_limits<double>::max());
    EXPECT_EQ(s.rounds.at(0).spent_euro, std::numeric_limits<double>::max());

    // A later run finds it, and the budget still holds it.
    mirror->clear();
    run(std::nullopt);
    EXPECT_EQ(roles_asked().size(), 3u);
    EXPECT_EQ(stored().pause_reason, "budget");
    EXPECT_TRUE(mirror->of_type("info").empty()) << "never reported as gone";
}

TEST_F(LongTaskRun, AStoredTaskIsResumedWhateverItsStatusAndARequestNeverReplacesIt) {
    // A start over a finished task keeps its rounds and results: the new goal is not used.
    struct Case {
        LongTaskStatus status;
        bool with_request;
    };
    for (auto [status, with_request] : std::initializer_list<Case>{{LongTaskStatus::done, true},
                                                                   {LongTaskStatus::failed, true},
                                                                   {LongTaskStatus::cancelled, true},
                                                                   {LongTaskStatus::paused, true},
                                                                   {LongTaskStatus::running, true},
                                                                   {LongTaskStatus::done, false},
                                                                   {LongTaskStatus::cancelled, false}}) {
        SCOPED_TRACE(std::string(long_task_status_str(status)) + (with_request ? " with a request" : " resumed"));
        store->store_write_area("local", Json{{std::string("conv:") + kConv, Json::array()}});
        LongTaskState old = new_long_task_state("Old goal", {"old rule"}, 1);
        old.rounds = {passed_round(1)};
        old.status = status;
        store_task(old);
        const size_t asked_before = roles_asked().size();
        script("longtask-manager", {{R"({"action":"done","summary":"  "})"}});
        run(with_request ? std::optional(request("New goal", {"new rule"})) : std::nullopt);

        EXPECT_EQ(roles_asked().size(), asked_before + 1) << "the Manager is asked for the next step";
        const LongTaskState s = stored();
        EXPECT_EQ(s.goal, "Old goal");
        EXPECT_EQ(s.constraints, Texts{"old rule"});
        EXPECT_EQ(s.rounds.size(), 1u);
        EXPECT_EQ(s.status, LongTaskStatus::done);
        EXPECT_EQ(assistant_texts().front(), "Long task done after 1 rounds, 0 verified results.");
    }
}

TEST_F(LongTaskRun, RefusalsLeaveEverythingAsItWas) {
    // Nothing stored and nothing asked for.
    run(std::nullopt);
    EXPECT_EQ(event_kinds(), (Texts{"running", "info", "running"}));
    EXPECT_EQ(dump_json(mirror->of_type("info").at(0)),
              R"({"type":"info","level":"notice","text":"That long task no longer exists."})");
    EXPECT_FALSE(agent_is_busy(*task_brain));

    // Another run holds the brain.
    mirror->clear();
    ASSERT_TRUE(try_begin_busy(*task_brain));
    run(request("Anything"));
    EXPECT_EQ(dump_json(mirror->events()), R"([{"type":"info","text":"Busy — finishing the current task first."}])");
    EXPECT_TRUE(agent_is_busy(*task_brain));
    EXPECT_FALSE(load_long_task(*store, kConv));
    end_run(*task_brain);
    EXPECT_TRUE(roles_asked().empty());
}

TEST_F(LongTaskRun, TheBrainsRunnerStartsTheTaskOnItsOwn) {
    script("longtask-manager", {{R"({"action":"done"})"}});
    spawn_long_task(task_brain, kConv, request("Quick goal"));
    ASSERT_TRUE(task_brain->tasks.wait_all(10s));
    EXPECT_EQ(stored().status, LongTaskStatus::done);
    EXPECT_FALSE(agent_is_busy(*task_brain));
}

}  // namespace
}  // namespace velmora
