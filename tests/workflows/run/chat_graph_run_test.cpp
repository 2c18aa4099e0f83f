// A run asked for in chat: the model calls run_workflow_graph through the real tool road, and the
// turn's end runs the graph through run_graph, source "chat", from its chat trigger.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tool_table.hpp"
#include "brain/turn/agent_turn.hpp"
#include "cloud/cloud_state.hpp"
#include "platform/net/http_client.hpp"
#include "support/fake_provider.hpp"
#include "support/graph_run_fixture.hpp"
#include "tools/agent/agent_tools.hpp"
#include "tools/tool_executor.hpp"

namespace velmora {
namespace {

using testing::FakeReply;

Json text_chunk(const char* text) { return {{"choices", Json::array({{{"delta", {{"content", text}}}}})}}; }

Json tool_chunk(const char* id, const char* name, const char* args) {
    return {{"choices",
             Json::array({{{"delta", {{"tool_calls", Json::array({{{"index", 0}, {"id", id},
                                                                   {"function", {{"name", name}, {"arguments", args}}}}})}}}}})}};
}

class ChatGraphRun : public testing::GraphRunFixture {
protected:
    ChatGraphRun() {
        auto registry = std::make_shared<ToolRegistry>();
        add_graph_tools(*registry, chat_brain);
        set_tool_registry(*chat_brain, registry);
        chat_brain->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& m) { m = mirror; });
        write_local({{"conversations", Json::array({{{"id", "c_test"}, {"title", "Test chat"}}})},
                     {"activeConversationId", "c_test"},
                     {"settings", testing::custom_provider_settings(fake.url("/v1/"), "test/model")}});
    }
    ~ChatGraphRun() override { testing::settle_brain(chat_brain); }

    BrainServices chat_services() {
        BrainServices s = services();
        s.tools = std::make_shared<ProgramAgentTools>();
        s.run_chat_graph = chat_graph_runner(engine);
        return s;
    }

    testing::FakeProvider fake;
    std::shared_ptr<Brain> chat_brain = std::make_shared<Brain>(state, runtime, chat_services(), HttpClient::create().value());
};

TEST_F(ChatGraphRun, ARunAskedForInChatRunsAfterTheTurnFromItsChatTrigger) {
    store_graphs(parse(R"([{"id":"gchat","name":"Helper","nodes":[{"id":"m","type":"trigger.manual"},
        {"id":"c","type":"trigger.chat"},{"id":"a","type":"flow.noop"}],"edges":[{"from":"m","to":"a"},{"from":"c","to":"a"}]}])"));
    fake.reply(FakeReply::sse_data({tool_chunk("call_1", "run_workflow_graph", R"({"name":"HELPER","input":{"q":1}})")}));
    fake.reply(FakeReply::sse_data({text_chunk("It runs next.")}));
    ASSERT_TRUE(try_begin_busy(*chat_brain));
    run_task(run_agent_loop(chat_brain, "Run my helper", Json::array(), TurnOptions{}));

    const Json run = runs_of("gchat").at(0);
    EXPECT_EQ(run["source"], "chat");
    EXPECT_EQ(run["status"], "ok");
    EXPECT_EQ(run["nodes"][0]["id"], "c");
    EXPECT_EQ(dump_json(run["nodes"][0]["input"]), R"({"q":1})");
    // The model was told, and the run came after the turn had let the brain go.
    const std::string second = dump_json(fake.requests().at(1).json()["messages"]);
    EXPECT_NE(second.find("will run right after this reply"), std::string::npos);
    std::vector<std::string> order;
    for (const Json& e : mirror->events()) {
        const std::string type = json_string_member(e, "type").value_or("");
        if (type == "turn_done" || type == "wf_graph_start" || (type == "running" && e["value"] == false)) order.push_back(type);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"turn_done", "running", "wf_graph_start", "running"}));
    EXPECT_EQ(mirror->of_type("wf_graph_start").at(0)["source"], "chat");
    EXPECT_FALSE(agent_is_busy(*chat_brain));
}

}  // namespace
}  // namespace velmora
