// The task list and the saved step workflows as the model keeps them: the exact answers, what
// is stored (and announced to the pages), updates by name, step filtering, the replay prompt,
// and ids that stay unique when two entries are made in the same millisecond.
#include "tools/agent/task_tools.hpp"

#include <gtest/gtest.h>

#include "brain/brain.hpp"
#include "brain/saved_workflows.hpp"
#include "shell/events/event_bus.hpp"
#include "support/brain_fixture.hpp"
#include "tools/tool_executor.hpp"

namespace velmora {
namespace {

constexpr uint64_t kNow = 1700000000000;  // "loyw3v28" in base 36

Json parse(const char* text) { return parse_json(text).value(); }

struct TaskTools : testing::BrainFixture {
    TaskTools() { bus_subscribe(state.bus, "sidebar"); }

    Json tasks() const { return store->store_get("tasks"); }
    Json workflows() const { return store->store_get("workflows"); }

    // The keys of the "storage-changed" events the side panel has received so far.
    std::vector<std::string> announced_keys() {
        loop.drain();
        std::vector<std::string> out;
        for (const auto& e : views.emitted_to("sidebar"))
            if (e.event == "storage-changed")
                for (const auto& [key, change] : e.payload["changes"].items()) out.push_back(key);
        return out;
    }
};

TEST(Base36Text, WritesDigitsThenLettersWithoutLeadingZeros) {
    struct Case {
        uint64_t n;
        const char* want;
    };
    for (auto [n, want] : std::initializer_list<Case>{{0, "0"},
                                                      {35, "z"},
                                                      {36, "10"},
                                                      {1295, "zz"},
                                                      {1296, "100"},
                                                      {kNow, "loyw3v28"},
                                                      {UINT64_MAX, "3w5e11264sgsf"}})
        EXPECT_EQ(base36_text(n), want) << n;
}

TEST(NextStepText, SkipsEveryStepWithoutText) {
    const Json steps = parse(R"(["  ", false, "Open the page", null, 0, "", 7, " Tap  ", {}])");
    std::vector<std::string> got;
    size_t cursor = 0;
    while (auto step = next_step_text(steps, cursor)) got.push_back(*step);
    EXPECT_EQ(got, (std::vector<std::string>{"Open the page", "7", "Tap", "[object Object]"}));
    size_t none = 0;
    EXPECT_FALSE(next_step_text(parse(R"("Open the page")"), none));
}

TEST_F(TaskTools, AddingATaskStoresItsTrimmedTextUnderATimeId) {
    EXPECT_EQ(add_task_tool(state, parse(R"({"text":"  Buy milk  "})"), kNow), "Added task (tloyw3v28): Buy milk");
    EXPECT_EQ(dump_json(tasks()), R"([{"id":"tloyw3v28","text":"Buy milk","done":false,"createdAt":1700000000000}])");
    EXPECT_EQ(announced_keys(), (std::vector<std::string>{"tasks"}));

    for (const char* args : {R"({"text":"   "})", R"({})", R"({"text":false})"})
        EXPECT_EQ(add_task_tool(state, parse(args), kNow), "Cannot add an empty task.") << args;
    EXPECT_EQ(tasks().size(), 1u);
}

TEST_F(TaskTools, TasksAreFoundByTheirIdText) {
    write_local(parse(R"({"tasks":[
        {"id":"t1","text":"Water the plants","done":false,"createdAt":1},
        {"id":"5","text":"Numbered","done":false,"createdAt":2},
        {"id":"t3","text":"Already done","done":true,"createdAt":3},
        {"id":"t4","done":false}
    ]})"));
    struct Case {
        const char* tool;
        const char* args;
        const char* want;
    };
    for (auto [tool, args, want] : std::initializer_list<Case>{
             {"complete", R"({"id":"t1"})", "Marked done: Water the plants"},
             {"complete", R"({"id":5})", "Marked done: Numbered"},
             {"complete", R"({"id":"t3"})", "Marked done: Already done"},
             {"complete", R"({"id":"t4"})", "Marked done: undefined"},
             {"complete", R"({"id":"T1"})", "No task with id T1."},
             {"complete", R"({})", "No task with id ."},
             {"delete", R"({"id":"t9"})", "No task with id t9."},
             {"delete", R"({"id":"5"})", "Deleted: Numbered"},
             {"delete", R"({"id":"5"})", "No task with id 5."},
         }) {
        const Json a = parse(args);
        EXPECT_EQ(std::string(tool) == "complete" ? complete_task_tool(state, a) : delete_task_tool(state, a), want)
            << tool << " " << args;
    }
    EXPECT_EQ(get_tasks_tool(*store),
              "[x] (t1) Water the plants\n[x] (t3) Already done\n[x] (t4) undefined");
    EXPECT_EQ(dump_json(tasks()[2]), R"({"id":"t4","done":true})");
}

TEST_F(TaskTools, TheTaskListShowsOpenAndDoneTasks) {
    EXPECT_EQ(get_tasks_tool(*store), "The task list is empty.");
    add_task_tool(state, parse(R"({"text":"Open one"})"), kNow);
    add_task_tool(state, parse(R"({"text":"Closed one"})"), kNow + 5);
    complete_task_tool(state, parse(R"({"id":"tloyw3v2d"})"));
    EXPECT_EQ(get_tasks_tool(*store), "[ ] (tloyw3v28) Open one\n[x] (tloyw3v2d) Closed one");
}

TEST_F(TaskTools, SavingAWorkflowStoresItsStepsWithoutBlankOnes) {
    EXPECT_EQ(save_workflow_tool(state, parse(R"({"name":" Morning ","steps":["  ",false,"Open the page"]})"), kNow),
              "Saved workflow (wloyw3v28) \"Morning\" — 1 step(s).");
    EXPECT_EQ(dump_json(workflows()),
              R"([{"id":"wloyw3v28","name":"Morning","description":"","steps":["Open the page"],)"
              R"("createdAt":1700000000000,"updatedAt":1700000000000}])");
    EXPECT_EQ(announced_keys(), (std::vector<std::string>{"workflows"}));
    EXPECT_EQ(get_workflows_tool(*store), "(wloyw3v28) Morning\n   1. Open the page");
    EXPECT_EQ(run_workflow_tool(*store, parse(R"({"name":"morning"})")),
              saved_workflow_prompt(workflows()[0]));
    EXPECT_TRUE(run_workflow_tool(*store, parse(R"({"name":"morning"})"))
                    .starts_with("Run the saved workflow \"Morning\". Carry out"))
        << "no description part";
}

TEST_F(TaskTools, AWorkflowNeedsANameAndAStep) {
    struct Case {
        const char* args;
        const char* want;
    };
    for (auto [args, want] : std::initializer_list<Case>{
             {R"({"name":"  ","steps":["a"]})", "A workflow needs a name."},
             {R"({"steps":[]})", "A workflow needs a name."},
             {R"({"name":"x","steps":["", null, 0]})", "A workflow needs at least one step."},
             {R"({"name":"x","steps":"Open the page"})", "A workflow needs at least one step."},
         })
        EXPECT_EQ(save_workflow_tool(state, parse(args), kNow), want) << args;
    EXPECT_TRUE(workflows().is_null()) << "nothing was written";
}

TEST_F(TaskTools, SavingUnderAnExistingNameInAnotherCaseUpdatesThatWorkflow) {
    write_local(parse(R"({"workflows":[
        {"id":"w1","name":"Other","description":"","steps":["x"],"createdAt":1,"updatedAt":1},
        {"id":"w2","name":"login FLOW","steps":["old"],"createdAt":2,"updatedAt":2,"pinned":true}
    ]})"));
    EXPECT_EQ(save_workflow_tool(state,
                                 parse(R"({"name":"Login flow","description":" Sign in ","steps":["Open","Type"]})"),
                                 kNow),
              "Updated workflow (w2) \"Login flow\" — 2 step(s).");
    EXPECT_EQ(dump_json(workflows()[1]),
              R"({"id":"w2","name":"login FLOW","steps":["Open","Type"],"createdAt":2,"updatedAt":1700000000000,)"
              R"("pinned":true,"description":"Sign in"})");
    EXPECT_EQ(workflows().size(), 2u);
}

TEST_F(TaskTools, TheWorkflowListShowsEachWorkflowAsABlock) {
    EXPECT_EQ(get_workflows_tool(*store), "No saved workflows yet.");
    write_local(parse(R"({"workflows":[
        {"id":"w1","name":"Daily report","description":"Mail it","steps":["Open the sheet","Export"]},
        {"id":"w2","name":"Odd","steps":"not a list"},
        {"name":"Nameless id"}
    ]})"));
    EXPECT_EQ(get_workflows_tool(*store),
              "(w1) Daily report — Mail it\n   1. Open the sheet\n   2. Export\n\n"
              "(w2) Odd\n\n\n"
              "(undefined) Nameless id\n");
}

TEST_F(TaskTools, RunningAWorkflowGivesItsReplayPromptOrNamesWhatWasAskedFor) {
    write_local(parse(R"({"workflows":[
        {"id":"w1","name":"Daily report","description":"Mail it","steps":["Open the sheet","Export"]}
    ]})"));
    const std::string prompt =
        "Run the saved workflow \"Daily report\" (Mail it). Carry out these steps in order, verifying each worked "
        "before moving to the next and adapting if the page differs from what a step assumes:\n"
        "1. Open the sheet\n2. Export";
    struct Case {
        const char* args;
        std::string want;
    };
    for (const auto& [args, want] : std::initializer_list<Case>{
             {R"({"id":"w1"})", prompt},
             {R"({"name":"  DAILY report "})", prompt},
             {R"({"id":"","name":"daily report"})", prompt},
             {R"({"id":"w9","name":"Daily report"})",
              "No workflow found for \"w9\". Call get_workflows to see what's saved."},
             {R"({"name":"Weekly"})", "No workflow found for \"Weekly\". Call get_workflows to see what's saved."},
             {R"({"id":0,"name":false})", "No workflow found. Call get_workflows to see what's saved."},
             {R"({})", "No workflow found. Call get_workflows to see what's saved."},
         })
        EXPECT_EQ(run_workflow_tool(*store, parse(args)), want) << args;
}

TEST_F(TaskTools, TwoSavesInOneMillisecondGetTwoIdsAndADeleteRemovesOnlyOne) {
    EXPECT_EQ(save_workflow_tool(state, parse(R"({"name":"First","steps":["a"]})"), kNow),
              "Saved workflow (wloyw3v28) \"First\" — 1 step(s).");
    EXPECT_EQ(save_workflow_tool(state, parse(R"({"name":"Second","steps":["b"]})"), kNow),
              "Saved workflow (wloyw3v29) \"Second\" — 1 step(s).");
    EXPECT_EQ(workflows()[1]["createdAt"], kNow + 1) << "the id stays the base-36 text of the creation time";

    EXPECT_EQ(delete_workflow_tool(state, parse(R"({"id":"wloyw3v28"})")), "Deleted workflow \"First\".");
    ASSERT_EQ(workflows().size(), 1u);
    EXPECT_EQ(workflows()[0]["name"], "Second");
    EXPECT_EQ(delete_workflow_tool(state, parse(R"({"id":"wloyw3v28"})")), "No matching workflow to delete.");
}

TEST_F(TaskTools, DeletingAWorkflowRemovesOnlyTheEntryItFound) {
    // Entries that share an id or have none, as older versions could leave them.
    write_local(parse(R"({"workflows":[
        {"name":"A","steps":["a"]},
        {"name":"B","steps":["b"]},
        {"id":"w1","name":"C","steps":["c"]},
        {"id":"w1","name":"D","steps":["d"]}
    ]})"));
    EXPECT_EQ(delete_workflow_tool(state, parse(R"({"name":"a"})")), "Deleted workflow \"A\".");
    EXPECT_EQ(delete_workflow_tool(state, parse(R"({"id":"w1"})")), "Deleted workflow \"C\".");
    EXPECT_EQ(delete_workflow_tool(state, parse(R"({"name":"Z"})")), "No matching workflow to delete.");
    EXPECT_EQ(delete_workflow_tool(state, parse(R"({})")), "No matching workflow to delete.");
    EXPECT_EQ(dump_json(workflows()), R"([{"name":"B","steps":["b"]},{"id":"w1","name":"D","steps":["d"]}])");
}

TEST_F(TaskTools, TwoTasksInOneMillisecondGetTwoIds) {
    add_task_tool(state, parse(R"({"text":"one"})"), kNow);
    add_task_tool(state, parse(R"({"text":"two"})"), kNow);
    delete_task_tool(state, parse(R"({"id":"tloyw3v28"})"));
    add_task_tool(state, parse(R"({"text":"three"})"), kNow);
    EXPECT_EQ(get_tasks_tool(*store), "[ ] (tloyw3v29) two\n[ ] (tloyw3v28) three");
}

TEST_F(TaskTools, EveryToolAnswersThroughTheToolExecutor) {
    auto registry = std::make_shared<ToolRegistry>();
    add_task_tools(*registry, state);
    set_tool_registry(*brain, registry);
    struct Case {
        const char* tool;
        const char* args;
        const char* starts;
    };
    for (auto [tool, args, starts] : std::initializer_list<Case>{
             {"get_tasks", "{}", "The task list is empty."},
             {"add_task", R"({"text":"Call Bob"})", "Added task (t"},
             {"complete_task", R"({"id":"nope"})", "No task with id nope."},
             {"delete_task", R"({"id":"nope"})", "No task with id nope."},
             {"get_tasks", "null", "[ ] (t"},
             {"get_workflows", "{}", "No saved workflows yet."},
             {"save_workflow", R"({"name":"Go","steps":["Open"]})", "Saved workflow (w"},
             {"run_workflow", R"({"name":"go"})", "Run the saved workflow \"Go\". Carry out"},
             {"delete_workflow", R"({"name":"GO"})", "Deleted workflow \"Go\"."},
         }) {
        const ToolOutput out = run_task(execute_tool(brain, tool, parse(args), Json::object()));
        EXPECT_TRUE(out.text.starts_with(starts)) << tool << ": " << out.text;
        EXPECT_FALSE(out.image);
    }
}

}  // namespace
}  // namespace velmora
