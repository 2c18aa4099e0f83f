#include "tools/agent/agent_tools.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brain/brain.hpp"
#include "brain/turn/agent_turn.hpp"
#include "cloud/cloud_state.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/net/http_client.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_dir.hpp"
#include "tools/desktop/desktop_tools.hpp"
#include "tools/tool_executor.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

Json tool_chunk(const std::string& name, const std::string& args) {
    return {{"choices", Json::array({{{"delta", {{"tool_calls", Json::array({{{"index", 0},
                                                                              {"id", "call_1"},
                                                                              {"function", {{"name", name}, {"arguments", args}}}}})}}}}})}};
}
Json text_chunk(const char* text) { return {{"choices", Json::array({{{"delta", {{"content", text}}}}})}}; }

// A whole turn on the program's own tool road: the catalogue it is offered, the permission
// rules, the system-action gate and a real tool body.
class ProgramTools : public testing::BrainFixture {
protected:
    ProgramTools() {
        turn_brain->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& m) { m = mirror; });
        auto registry = std::make_shared<ToolRegistry>();
        add_desktop_tools(*registry, runtime, clipboard);
        add_agent_tools(*registry, turn_brain);
        set_tool_registry(*turn_brain, registry);
        std::ofstream(dir.path() / "notes.txt") << "hello";
    }
    ~ProgramTools() override {
        turn_brain->tasks.cancel_all();
        turn_brain->tasks.wait_all(5s);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (turn_brain.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }

    BrainServices with_tools() {
        BrainServices s = services();
        s.tools = std::make_shared<ProgramAgentTools>();
        return s;
    }

    Json settings(Json extra) {
        Json s{{"provider", "custom"},
               {"custom", {{"baseUrl", fake.url("/v1/")}, {"apiKey", "k"}}},
               {"models", {{"custom", "test/model"}}}};
        for (auto& [k, v] : extra.items()) s[k] = v;
        return s;
    }

    void run_turn(const std::string& text) {
        ASSERT_TRUE(try_begin_busy(*turn_brain));
        run_task(run_agent_loop(turn_brain, text, Json::array(), {}));
    }

    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const Json& e : mirror->events()) out.push_back(json_string_member(e, "type").value_or(""));
        return out;
    }

    testing::TempDir dir;
    testing::FakeProvider fake;
    Clipboard clipboard{loop.ui()};
    std::shared_ptr<Brain> turn_brain = std::make_shared<Brain>(state, runtime, with_tools(), HttpClient::create().value());
};

TEST_F(ProgramTools, ATurnRunsADiskToolThroughTheGateAndReportsIt) {
    write_local({{"conversations", Json::array({{{"id", "c_1"}, {"title", "Files"}}})},
                 {"activeConversationId", "c_1"},
                 {"settings", settings({{"osAutomation", "auto"}})}});
    fake.reply(FakeReply::sse_data({tool_chunk("list_directory", dump_json(Json{{"path", dir.path().string()}}))}));
    fake.reply(FakeReply::sse_data({text_chunk("One file.")}));
    run_turn("What is in the folder?");

    const std::vector<std::string> t = types();
    const auto tool = std::find(t.begin(), t.end(), "tool");
    ASSERT_NE(tool, t.end());
    EXPECT_EQ(*(tool + 1), "tool_result");
    const Json result = mirror->of_type("tool_result").at(0);
    EXPECT_EQ(result["name"], "list_directory");
    EXPECT_NE(result["result"].get<std::string>().find("notes.txt"), std::string::npos) << dump_json(result);
    // The model was offered the catalogue, and the second request carries the listing.
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].json()["tools"].size(), 54u);  // every built-in tool, spawn_subagents included
    EXPECT_NE(dump_json(sent[1].json()["messages"]).find("notes.txt"), std::string::npos);
}

TEST_F(ProgramTools, ToolsDeniedOnEverySiteAreNotOffered) {
    write_local({{"conversations", Json::array({{{"id", "c_1"}, {"title", "Files"}}})},
                 {"activeConversationId", "c_1"},
                 {"settings", settings(Json::object())},
                 {"config", {{"permission", {{"run_command", "deny"}, {"read_page", {{"*", "deny"}}}}}}}});
    fake.reply(FakeReply::sse_data({text_chunk("Hi.")}));
    run_turn("Hello");
    std::vector<std::string> names;
    const Json sent = fake.requests().at(0).json();
    for (const Json& d : sent["tools"]) names.push_back(d["function"]["name"]);
    EXPECT_EQ(std::count(names.begin(), names.end(), "run_command"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "read_page"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "launch_app"), 1);
}

}  // namespace
}  // namespace velmora
