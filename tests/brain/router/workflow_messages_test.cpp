// The side panel's workflow messages through the router, with the workflows' own handler behind
// it: saved step workflows by a kind-strict id, graph runs, the busy notices, the editing chat's
// turn, and the expression preview answered whatever the brain is doing.
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brain/router/port_router.hpp"
#include "cloud/cloud_state.hpp"
#include "platform/net/http_client.hpp"
#include "support/fake_provider.hpp"
#include "support/graph_run_fixture.hpp"
#include "workflows/panel/panel_messages.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

const std::string kBusy = R"({"type":"info","text":"Busy — finishing the current task first."})";
const std::string kGone = R"({"type":"info","level":"notice","text":"That workflow no longer exists."})";

Json answer(const char* text) {
    return Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}};
}

class WorkflowMessagesRouter : public testing::GraphRunFixture {
protected:
    WorkflowMessagesRouter() {
        panel->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& m) { m = mirror; });
        write_local({{"conversations", Json::array({{{"id", "c_one"}, {"title", "First"}}})},
                     {"activeConversationId", "c_one"},
                     {"settings", testing::custom_provider_settings(fake.url("/v1/"), "test/model")},
                     {"workflowGraphs", Json::array({parse(kGraph)})},
                     {"workflowRuns", Json{{"g", Json::array({parse(kRun)})}}},
                     {"workflowCredentials", parse(R"([{"name":"github","data":{"token":"s3cret"}}])")}});
        fake.always(FakeReply::json(200, answer("Done.")));
        set_brain_ready(*panel);
    }
    ~WorkflowMessagesRouter() override { testing::settle_brain(panel); }

    BrainServices panel_services() {
        BrainServices s = services();
        s.workflow_messages = workflow_panel_messages(engine);
        return s;
    }

    void send(Json message) { run_task(handle_port_message(panel, std::move(message))); }

    // The eval answer with this id, once it came.
    Json eval_answer(const Json& id) {
        EXPECT_TRUE(wait_for_event("wf_eval_result", "id", id)) << dump_json(id);
        for (const Json& e : mirror->of_type("wf_eval_result"))
            if (json_equal(e["id"], id)) return e;
        return Json();
    }

    // The user text of the newest streamed or plain request the fake got.
    std::string last_user_text() {
        const auto requests = fake.requests();
        if (requests.empty()) return "";
        const Json messages = requests.back().json().value("messages", Json::array());
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if ((*it).value("role", "") == "user") return dump_json((*it)["content"]);
        return "";
    }

    void wait_until_idle() {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (agent_is_busy(*panel) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(agent_is_busy(*panel));
    }

    static constexpr const char* kGraph = R"({"id":"g","name":"Graph","nodes":[{"id":"t","type":"trigger.manual"},
        {"id":"p","type":"flow.noop"},{"id":"b","type":"flow.noop"}],"edges":[{"from":"t","to":"p"},{"from":"p","to":"b"}]})";
    static constexpr const char* kRun = R"({"id":"r1","source":"manual","nodes":[
        {"id":"p","status":"ok","output":{"a":1,"b":[1,2]}},{"id":"b","status":"ok","input":"","vars":{"v":"var"}}]})";

    testing::FakeProvider fake;
    std::shared_ptr<Brain> panel = std::make_shared<Brain>(state, runtime, panel_services(), HttpClient::create().value());
};

TEST_F(WorkflowMessagesRouter, ASavedWorkflowIsFoundByItsIdOfTheSameKind) {
    write_local({{"workflows", parse(R"([{"id":"7","name":"Text seven","steps":["Say text"]},
                                          {"name":"No id","steps":["Say none"]},
                                          {"id":7,"name":"Number seven","steps":["Say number"]}])")}});
    struct Case {
        Json id;
        const char* want;
    };
    for (const auto& c : std::initializer_list<Case>{{Json(7), "Number seven"}, {Json("7"), "Text seven"}}) {
        const size_t before = fake.request_count();
        send(Json{{"type", "run_workflow"}, {"id", c.id}});
        ASSERT_TRUE(fake.wait_for_requests(before + 1)) << c.want;
        wait_until_idle();
        EXPECT_NE(last_user_text().find(c.want), std::string::npos) << last_user_text();
    }
    mirror->clear();
    send(Json{{"type", "run_workflow"}, {"id", 8}});
    send(Json{{"type", "run_workflow"}});
    EXPECT_EQ(dump_json(Json(mirror->events())), "[" + kGone + "," + kGone + "]");
}

TEST_F(WorkflowMessagesRouter, SavedWorkflowsThatAreNoListFindNothing) {
    write_local({{"workflows", parse(R"({"7":{"id":7,"name":"Inside an object","steps":["x"]}})")}});
    mirror->clear();
    send(Json{{"type", "run_workflow"}, {"id", 7}});
    EXPECT_EQ(dump_json(Json(mirror->events())), "[" + kGone + "]");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(WorkflowMessagesRouter, ABusyBrainRefusesAllButThePreview) {
    write_local({{"workflows", parse(R"([{"id":1,"name":"One","steps":["x"]}])")}});
    ASSERT_TRUE(try_begin_busy(*panel));
    for (const char* message : {R"({"type":"run_workflow","id":1})", R"({"type":"run_workflow_graph","id":"g"})",
                                R"({"type":"run_workflow_node","graphId":"g","nodeId":"b"})",
                                R"({"type":"wf_chat","text":"Add a step","graphId":"g"})"}) {
        mirror->clear();
        send(parse(message));
        EXPECT_EQ(dump_json(Json(mirror->events())), "[" + kBusy + "]") << message;
    }
    // While a turn runs, the preview is still answered.
    send(parse(R"({"type":"wf_eval","id":"busy","graphId":"g","nodeId":"b","expr":"{{vars.v}}"})"));
    EXPECT_EQ(dump_json(eval_answer("busy")), R"({"text":"var","type":"wf_eval_result","id":"busy"})");
    end_run(*panel);
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_TRUE(runs_of("g").size() == 1u);
}

TEST_F(WorkflowMessagesRouter, APreviewRendersTheExpressionInTheStepsLastRun) {
    Json runs = runs_of("g");
    runs[0]["nodes"][1]["input"] = std::string(5000, 'y');
    write_local({{"workflowRuns", Json{{"g", runs}}}});
    struct Case {
        Json id;
        Json expr;
        std::string want;  // the answer without type and id
    };
    for (const auto& c : std::initializer_list<Case>{
             {Json(1), Json("{{input}}"), R"({"text":")" + std::string(2000, 'y') + "\"}"},
             {Json(2), Json("{{nodes.p}}"), R"({"text":"{\"a\":1,\"b\":[1,2]}"})"},
             {Json(3), Json("A {{nodes.p.b[1]}} and {{ [1, 2].map(x => x * 3) }}"), R"({"text":"A 2 and [3,6]"})"},
             {Json(4), Json("{{ nodes.p.b.map(x => x * 2) }}"), R"({"text":"[2,4]"})"},
             {Json(5), Json(false), R"({"text":""})"},
             {Json(6), Json("{{cred.github.token}}"), R"({"text":""})"},
         }) {
        Json message{{"type", "wf_eval"}, {"id", c.id}, {"graphId", "g"}, {"nodeId", "b"}, {"expr", c.expr}};
        send(message);
        Json got = eval_answer(c.id);
        EXPECT_EQ(got["type"], "wf_eval_result");
        got.erase("type");
        got.erase("id");
        EXPECT_EQ(dump_json(got), c.want) << dump_json(c.expr);
    }
}

TEST_F(WorkflowMessagesRouter, APreviewOfAGraphThatIsGoneEchoesTheIdOfAnyKind) {
    for (const Json& id : {Json(5), Json("five"), Json{{"n", 5}}, Json::array({5})}) {
        send(Json{{"type", "wf_eval"}, {"id", id}, {"graphId", "nope"}, {"expr", "x"}});
        const Json got = eval_answer(id);
        EXPECT_EQ(dump_json(got), R"({"error":"That workflow no longer exists.","type":"wf_eval_result","id":)" +
                                      dump_json(id) + "}");
    }
    // No id: null comes back. A graph whose id is the number is not the text.
    write_local({{"workflowGraphs", parse(R"([{"id":9,"name":"Nine","nodes":[]}])")}});
    send(parse(R"({"type":"wf_eval","graphId":"9","expr":"x"})"));
    EXPECT_EQ(dump_json(eval_answer(Json())),
              R"({"error":"That workflow no longer exists.","type":"wf_eval_result","id":null})");
}

TEST_F(WorkflowMessagesRouter, RunAndReplayMessagesStartTheirRuns) {
    send(parse(R"({"type":"run_workflow_graph","id":"g","startNodeId":""})"));
    ASSERT_TRUE(wait_for_event("wf_graph_done", "graphId", "g"));
    wait_until_idle();
    const Json runs = runs_of("g");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["source"], "manual");
    EXPECT_EQ(runs[0]["nodes"].size(), 3u);  // from the manual trigger

    send(parse(R"({"type":"run_workflow_node","graphId":"g","nodeId":"b"})"));
    ASSERT_TRUE(wait_for_event("wf_graph_done", "mode", "step"));
    wait_until_idle();
    EXPECT_EQ(runs_of("g")[0]["source"], "step");
}

TEST_F(WorkflowMessagesRouter, AnEditingMessageStartsATurnThatKnowsTheGraph) {
    send(parse(R"({"type":"wf_chat","text":"Rename it","graphId":"g"})"));
    ASSERT_TRUE(fake.wait_for_requests(1));
    wait_until_idle();
    const Json request = fake.requests().front().json();
    const Json& system = request["messages"][0];
    EXPECT_EQ(system["role"], "system");
    EXPECT_NE(dump_json(system["content"]).find("WORKFLOW EDITING SESSION"), std::string::npos);
    EXPECT_NE(last_user_text().find("Rename it"), std::string::npos);
    // The message did not come from the chat box, so the panel is sent the conversation.
    EXPECT_FALSE(mirror->of_type("history").empty());

    mirror->clear();
    send(parse(R"({"type":"wf_chat","text":"Rename it","graphId":"gone"})"));
    EXPECT_EQ(dump_json(Json(mirror->events())), R"([{"type":"error","error":"That workflow no longer exists."}])");
}

}  // namespace
}  // namespace velmora
