// The tool executor: exact names only, MCP names before built-in ones, arguments as the tools
// receive them, and the answer of MCP names while no MCP client is connected.
#include "tools/tool_executor.hpp"

#include <gtest/gtest.h>

#include "support/tool_call_fixture.hpp"

namespace velmora {
namespace {

using testing::ToolCallFixture;

// An MCP route with one tool, recording the arguments it was sent.
class OneToolRoute : public McpToolRoute {
public:
    explicit OneToolRoute(std::string name) : name_(std::move(name)) {}
    bool has_tool(std::string_view name) const override { return name == name_; }
    Task<std::string> call_tool(std::string name, Json arguments) override {
        sent.push_back(name + " " + dump_json(arguments));
        co_return "from the server";
    }
    std::vector<std::string> sent;

private:
    std::string name_;
};

TEST_F(ToolCallFixture, OnlyTheExactNameOfARegisteredToolRunsIt) {
    add_tool("list_tabs", {"tabs", std::nullopt});
    struct Case {
        const char* name;
        const char* text;
    };
    for (const auto& [name, text] : std::vector<Case>{{"list_tabs", "tabs"},
                                                       {"List_tabs", "Unknown tool: List_tabs"},
                                                       {"list_tabs ", "Unknown tool: list_tabs "},
                                                       {"", "Unknown tool: "},
                                                       {"run_command", "Unknown tool: run_command"}})
        EXPECT_EQ(run_task(execute_tool(brain, name, Json::object())).text, text) << name;
    EXPECT_EQ(calls->list().size(), 1u);
}

TEST_F(ToolCallFixture, WithoutARegistryEveryNameIsUnknown) {
    EXPECT_EQ(run_task(execute_tool(brain, "read_page", Json::object())).text, "Unknown tool: read_page");
}

TEST_F(ToolCallFixture, ToolsReceiveAnEmptyObjectForNullAndTheirArgumentsOtherwise) {
    add_tool("wait");
    run_task(execute_tool(brain, "wait", nullptr));
    run_task(execute_tool(brain, "wait", Json{{"seconds", 2}}));
    EXPECT_EQ(calls->list(), (std::vector<std::string>{"wait {}", R"(wait {"seconds":2})"}));
}

TEST_F(ToolCallFixture, AnMcpServersToolWinsOverABuiltInOfTheSameName) {
    add_tool("read_page");
    auto route = std::make_shared<OneToolRoute>("read_page");
    registry->set_mcp_route(route);
    struct Case {
        Json args;
        const char* sent;
    };
    for (const auto& c : std::vector<Case>{{nullptr, "read_page {}"},
                                            {false, "read_page {}"},
                                            {"", "read_page {}"},
                                            {Json::array({1, 2}), "read_page [1,2]"},
                                            {Json{{"q", 1}}, R"(read_page {"q":1})"}}) {
        route->sent.clear();
        EXPECT_EQ(run_task(execute_tool(brain, "read_page", c.args)).text, "from the server");
        EXPECT_EQ(route->sent, std::vector<std::string>{c.sent}) << dump_json(c.args);
    }
    EXPECT_TRUE(calls->list().empty());
}

TEST_F(ToolCallFixture, McpNamesAnswerAsAServerThatIsNotConnectedUntilTheClientRuns) {
    set_tool_registry(*brain, registry);
    EXPECT_EQ(run_task(execute_tool(brain, "mcp__git__read_file", Json::object())).text,
              "MCP tool error: MCP server \"git\" is not connected (closed).");
    EXPECT_EQ(run_task(execute_tool(brain, "mcp_git", Json::object())).text, "Unknown tool: mcp_git");
}

}  // namespace
}  // namespace velmora
