// An MCP server in the real program, set up the way a person does it: the settings window's
// Connectors section names the test fixture server, the program starts it and reports it ready,
// the setup check counts it, and the agent calls its echo tool in a chat.
#include <string>

#include <gtest/gtest.h>

#include "e2e/panel_program.hpp"
#include "test_paths.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the panel programs' helpers

class McpConnectors : public PanelProgram {};

TEST_F(McpConnectors, AServerAddedInTheSettingsIsReadyAndItsToolAnswersTheAgent) {
    ASSERT_NO_FATAL_FAILURE(start());
    use_the_fake({{"baseUrl", fake.url("/v1")}});
    ASSERT_NO_FATAL_FAILURE(open_options());
    eval("options", "location.hash = '#connectors'; return true;");
    ASSERT_TRUE(wait_for_text("options", "#mcp-empty", "No servers yet."));

    const Json filled = eval("options", R"(
        document.getElementById('mcp-add').click();
        const card = document.querySelector('.mcp-server');
        const set = (key, value) => {
          const e = card.querySelector('[data-key="' + key + '"]');
          e.value = value;
          e.dispatchEvent(new Event('input', { bubbles: true }));
        };
        set('id', 'fake');
        set('name', 'Fixture');
        set('command', )" + dump_json(Json(VELMORA_FAKE_MCP_SERVER)) + R"();
        set('args', '--noise');
        document.getElementById('mcp-save').click();
        return true;)");
    ASSERT_EQ(filled, true);
    ASSERT_TRUE(wait_for_text("options", "#mcp-result", "Saved."));
    ASSERT_TRUE(wait_for_text("options", ".mcp-server .mcp-status", "Ready · 6 tools"));
    const Json stored = eval("options", "return (await chrome.storage.local.get('mcpServers')).mcpServers;");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["id"], "fake");
    EXPECT_EQ(stored[0]["enabled"], true);
    EXPECT_EQ(stored[0]["transport"], "stdio");
    EXPECT_EQ(stored[0]["args"], Json::array({"--noise"}));

    const Json health = eval("options", "return await window.__VELMORA__.invoke('settings_health');");
    Json connectors;
    for (const Json& c : health["checks"])
        if (c["id"] == "connectors") connectors = c;
    EXPECT_EQ(connectors["detail"], "All 1 enabled connector(s) are ready.") << dump_json(health);
    eval("options", "location.hash = '#general'; return true;");
    ASSERT_TRUE(wait_until("options", "return [...document.querySelectorAll('#health-checks .check .detail')]"
                                      ".some((d) => d.textContent === 'All 1 enabled connector(s) are ready.');"));

    // The agent is offered the server's tools after its own and calls one.
    fake.reply(streamed_tool_call("call_mcp", "mcp__fake__echo", {{"text", "hello from the fixture"}}));
    fake.reply(streamed_text("The server said hello."));
    send("Ask the fixture to echo");
    ASSERT_TRUE(wait_until("sidebar", "return [...document.querySelectorAll('#messages .msg.assistant')]"
                                      ".some((m) => m.textContent === 'The server said hello.');"));
    const auto requests = streamed_requests(fake);
    ASSERT_EQ(requests.size(), 2u);
    bool offered = false;
    for (const Json& tool : requests[0]["tools"])
        if (tool["function"]["name"] == "mcp__fake__echo") offered = true;
    EXPECT_TRUE(offered);
    const Json result = tool_message(requests[1], "call_mcp");
    EXPECT_EQ(result["content"], "hello from the fixture") << dump_json(result);

    const Json conv = eval("sidebar", "const id = (await chrome.storage.local.get('activeConversationId')).activeConversationId;"
                                      "return (await chrome.storage.local.get('conv:' + id))['conv:' + id];");
    bool kept = false;
    for (const Json& m : conv)
        if (m.value("role", "") == "tool")
            for (const Json& r : m["results"])
                if (r.value("content", "") == "hello from the fixture") kept = true;
    EXPECT_TRUE(kept) << dump_json(conv);
}

}  // namespace
}  // namespace velmora
