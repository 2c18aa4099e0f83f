// The plan and long-task tools as the model calls them: the plan kept for the running
// conversation and announced to the side panel, and the long-task request the turn takes at its
// end.
#include "tools/agent/plan_tools.hpp"

#include <gtest/gtest.h>

#include "brain/brain.hpp"
#include "support/brain_fixture.hpp"
#include "tools/tool_executor.hpp"

namespace velmora {
namespace {

Json parse(const char* text) { return parse_json(text).value(); }

struct PlanTools : testing::BrainFixture {
    void begin_run(const std::string& conversation) {
        ASSERT_TRUE(try_begin_busy(*brain));
        set_run_identity(*brain, conversation, "build", nullptr);
    }
    std::optional<LongTaskRequest> pending_request() { return brain->long_task_request.copy(); }
};

TEST(PlanItems, KeepATrimmedTextAndOnlyTheExactStatusesDoneAndActive) {
    struct Case {
        const char* step;
        const char* want;  // "null" when the step is skipped
    };
    for (auto [step, want] : std::initializer_list<Case>{
             {R"({"text":"  Open the site  ","status":"active"})", R"({"text":"Open the site","status":"active"})"},
             {R"({"text":"Log in"})", R"({"text":"Log in","status":"pending"})"},
             {R"({"text":"Done part","status":"DONE"})", R"({"text":"Done part","status":"pending"})"},
             {R"({"text":"x","status":"done"})", R"({"text":"x","status":"done"})"},
             {R"({"text":"x","status":["done"]})", R"({"text":"x","status":"pending"})"},
             {R"({"text":12.5})", R"({"text":"12.5","status":"pending"})"},
             {R"({"text":"\u00a0\u2003"})", "null"},
             {R"({"text":""})", "null"},
             {R"({"text":0})", "null"},
             {R"({"status":"done"})", "null"},
             {R"("Open the site")", "null"},
             {"null", "null"},
         }) {
        const auto item = parse_plan_item(parse(step));
        EXPECT_EQ(dump_json(item.value_or(Json())), want) << step;
    }
}

TEST_F(PlanTools, AFiveStepPlanKeepsItsThreeRealStepsForTheRunningConversation) {
    begin_run("c_plan");
    const Json args = parse(R"({"steps":[
        {"text":"  Open the site  ","status":"active"},
        {"text":"Log in"},
        {"text":""},
        "Check the inbox",
        {"text":"Done part","status":"DONE"}
    ]})");
    EXPECT_EQ(update_plan_tool(*brain, args), "Plan updated (0/3 steps done).");
    const Json want = parse(R"([
        {"text":"Open the site","status":"active"},
        {"text":"Log in","status":"pending"},
        {"text":"Done part","status":"pending"}
    ])");
    EXPECT_EQ(dump_json(store->store_get("plan:c_plan")), dump_json(want));
    const auto events = mirror->of_type("plan");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(dump_json(events[0]), dump_json(Json{{"type", "plan"}, {"steps", want}, {"conv", "c_plan"}}));
}

TEST_F(PlanTools, EachPlanReplacesTheLastAndCountsItsDoneSteps) {
    begin_run("c_plan");
    struct Case {
        const char* args;
        const char* answer;
        size_t stored;
    };
    for (auto [args, answer, stored] : std::initializer_list<Case>{
             {R"({"steps":[{"text":"a","status":"done"},{"text":"b"},{"text":"c","status":"done"},{"text":"d"}]})",
              "Plan updated (2/4 steps done).", 4},
             {R"({"steps":[{"text":"only","status":"done"}]})", "Plan updated (1/1 steps done).", 1},
             {R"({})", "Plan updated (0/0 steps done).", 0},
             {R"({"steps":{"text":"not a list"}})", "Plan updated (0/0 steps done).", 0},
         }) {
        EXPECT_EQ(update_plan_tool(*brain, parse(args)), answer) << args;
        const Json plan = store->store_get("plan:c_plan");
        EXPECT_TRUE(plan.is_array()) << args;
        EXPECT_EQ(plan.size(), stored) << args;
        EXPECT_EQ(mirror->of_type("plan").back()["steps"].size(), stored) << args;
    }
}

TEST_F(PlanTools, APlanOutsideARunIsAnnouncedButNotStored) {
    EXPECT_EQ(update_plan_tool(*brain, parse(R"({"steps":[{"text":"a","status":"done"}]})")),
              "Plan updated (1/1 steps done).");
    EXPECT_TRUE(json_equal(store->store_get_items("local", Json()), Json::object())) << "nothing was written";
    const auto events = mirror->of_type("plan");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(dump_json(events[0]), R"({"type":"plan","steps":[{"text":"a","status":"done"}]})");
}

TEST_F(PlanTools, ALongTaskNeedsAGoalText) {
    for (const char* args : {R"({"goal":"   "})", R"({"goal":42})", R"({})", R"({"goal":null,"requirements":["a"]})"}) {
        EXPECT_EQ(start_long_task_tool(*brain, parse(args)), "start_long_task needs a goal.") << args;
        EXPECT_FALSE(pending_request()) << args;
    }
}

TEST_F(PlanTools, ALongTaskRequestKeepsTheTextRequirementsAndTheRunsConversation) {
    begin_run("c_long");
    EXPECT_EQ(start_long_task_tool(*brain, parse(R"({"goal":"  Migrate the wiki  ","requirements":["a",3,"","b"]})")),
              "Long-task mode will take over when this turn ends. Stop working on the goal now and reply with a "
              "one-line handoff summary.");
    const auto request = pending_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->goal, "Migrate the wiki");
    EXPECT_EQ(request->requirements, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(request->conversation, "c_long");
}

TEST_F(PlanTools, ASecondLongTaskRequestReplacesTheFirst) {
    start_long_task_tool(*brain, parse(R"({"goal":"first","requirements":["one"]})"));
    start_long_task_tool(*brain, parse(R"({"goal":"second","requirements":"not a list"})"));
    const auto request = pending_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->goal, "second");
    EXPECT_TRUE(request->requirements.empty());
    EXPECT_FALSE(request->conversation) << "no run was going on";
}

TEST_F(PlanTools, BothToolsAnswerThroughTheToolExecutor) {
    auto registry = std::make_shared<ToolRegistry>();
    add_plan_tools(*registry, brain);
    set_tool_registry(*brain, registry);
    begin_run("c_exec");
    const ToolOutput plan = run_task(execute_tool(brain, "update_plan", parse(R"({"steps":[{"text":"a"}]})"), Json::object()));
    EXPECT_EQ(plan.text, "Plan updated (0/1 steps done).");
    EXPECT_EQ(store->store_get("plan:c_exec").size(), 1u);
    const ToolOutput long_task = run_task(execute_tool(brain, "start_long_task", parse(R"({"goal":"g"})"), Json::object()));
    EXPECT_TRUE(long_task.text.starts_with("Long-task mode will take over")) << long_task.text;
    EXPECT_FALSE(long_task.image);
    EXPECT_EQ(pending_request()->goal, "g");
}

}  // namespace
}  // namespace velmora
