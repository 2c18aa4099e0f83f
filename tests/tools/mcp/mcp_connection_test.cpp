#include "tools/mcp/mcp_connection.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <initializer_list>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "platform/async/strand.hpp"
#include "support/fake_mcp_server_http.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"
#include "tools/agent/agent_tools.hpp"
#include "tools/mcp/mcp_fixture.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::fixture_entry;
using testing::http_entry;
using testing::McpFixture;

Json echo_params(const std::string& text) {
    Json params = Json::object();
    params["name"] = "echo";
    params["arguments"] = Json{{"text", text}};
    return params;
}

std::string text_of(const Result<Json>& result) {
    if (!result) return "error: " + result.error();
    return (*result)["content"][0]["text"].get<std::string>();
}

class McpStdio : public McpFixture {
protected:
    std::shared_ptr<McpConnection> connect(std::vector<std::string> args, const std::string& status = "ready") {
        set_servers(Json::array({fixture_entry("a", std::move(args))}));
        sync();
        return wait_for_status("a", status);
    }
};

TEST_F(McpStdio, RequestIdsRunFromOneAndTheNotificationCarriesNone) {
    testing::TempDir dir;
    const auto record = dir / "received.jsonl";
    connect({"--record", record.string()});
    EXPECT_EQ(call("mcp__a__echo", Json{{"text", "hi"}}), "hi");

    std::ifstream in(record);
    std::vector<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        const Json m = parse_json(line).value();
        seen.push_back(m["method"].get<std::string>() + (m.contains("id") ? " " + dump_json(m["id"]) : ""));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"initialize 1", "notifications/initialized", "tools/list 2",
                                              "tools/call 3"}));
}

TEST_F(McpStdio, ChatterOnTheServersOutputDoesNotDisturbTheExchange) {
    // Log lines, blank lines, lines that are not JSON, notifications, stray replies and the
    // server's own request under the id being answered come before every reply.
    connect({"--noise"});
    for (const char* text : {"one", "two", "three"}) EXPECT_EQ(call("mcp__a__echo", Json{{"text", text}}), text);
}

TEST_F(McpStdio, SixtyFourCallsInFlightGetTheirOwnReplies) {
    // The server answers once all 64 are waiting, newest first.
    auto connection = connect({"--reverse", "64"});
    std::vector<std::future<Result<Json>>> calls;
    for (int i = 0; i < 64; ++i)
        calls.push_back(start(mcp_request(connection, "tools/call", echo_params("call " + std::to_string(i)), 20s)));
    for (int i = 0; i < 64; ++i) EXPECT_EQ(text_of(calls[i].get()), "call " + std::to_string(i));
}

TEST_F(McpStdio, ATimedOutCallFailsAndItsLateReplyIsIgnored) {
    auto connection = connect({});
    Json hold = Json::object();
    hold["name"] = "hold";
    hold["arguments"] = Json::object();
    const auto timed_out = run_task(mcp_request(connection, "tools/call", hold, 50ms));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error(), "MCP tools/call timed out");

    // The server sends the held reply just before this one's: it finds no caller.
    EXPECT_EQ(text_of(run_task(mcp_request(connection, "tools/call", echo_params("after"), 20s))), "after");
    EXPECT_EQ(connection->state.with([](const McpConnectionState& s) { return s.status; }), "ready");
    EXPECT_TRUE(connection->pending.with([](const auto& p) { return p.empty(); }));
}

// The calls of a connection share one timer for their limits: a shorter limit given after a
// longer one still ends its call on time, and the longer one waits on for its reply.
TEST_F(McpStdio, CallsInFlightEachKeepTheirOwnTimeLimit) {
    // The server answers once three calls are waiting, newest first.
    auto connection = connect({"--reverse", "3"});
    auto patient = start(mcp_request(connection, "tools/call", echo_params("patient"), 20s));
    const auto started = std::chrono::steady_clock::now();
    const auto hasty = run_task(mcp_request(connection, "tools/call", echo_params("hasty"), 100ms));
    ASSERT_FALSE(hasty.has_value());
    EXPECT_EQ(hasty.error(), "MCP tools/call timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The third call has the server answer all three; the hasty one's reply finds no caller.
    EXPECT_EQ(text_of(run_task(mcp_request(connection, "tools/call", echo_params("last"), 20s))), "last");
    EXPECT_EQ(text_of(patient.get()), "patient");
    EXPECT_TRUE(connection->pending.with([](const auto& p) { return p.empty(); }));
    EXPECT_EQ(connection->state.copy().status, "ready");
}

// A call whose caller gives up (the losing side of `a || b`) ends at once; its reply, when it
// comes, finds no caller and the connection goes on.
TEST_F(McpStdio, ACallWhoseCallerGivesUpEndsAtOnce) {
    auto connection = connect({});
    Json hold = Json::object();
    hold["name"] = "hold";
    hold["arguments"] = Json::object();
    const auto started = std::chrono::steady_clock::now();
    const auto which = run_task(on_strand([](std::shared_ptr<McpConnection> c, Json params) -> Task<size_t> {
        auto raced = co_await (mcp_request(c, "tools/call", std::move(params), 20s) || sleep_for(50ms));
        co_return raced.index();
    }(connection, hold)));
    EXPECT_EQ(which, 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(text_of(run_task(mcp_request(connection, "tools/call", echo_params("after"), 20s))), "after");
    EXPECT_EQ(connection->state.with([](const McpConnectionState& s) { return s.status; }), "ready");
}

// A reply past the line limit never arrives whole: its call is told at once instead of waiting
// out its limit, and the connection goes on. One just under it arrives whole (a long line's
// pieces are searched once each, not again from its start).
TEST_F(McpStdio, AReplyOverTheLineLimitEndsItsCallAtOnce) {
    auto connection = connect({});
    struct Case { size_t bytes; std::string want; };
    for (const auto& [bytes, want] : std::initializer_list<Case>{
             {size_t{20} << 20, "error: The MCP server sent a reply larger than 16 MB."},
             {size_t{15} << 20, std::string(size_t{15} << 20, 'x')},
         }) {
        Json huge = Json::object();
        huge["name"] = "huge";
        huge["arguments"] = Json{{"bytes", bytes}};
        EXPECT_TRUE(text_of(run_task(mcp_request(connection, "tools/call", huge, 120s))) == want) << bytes;
        EXPECT_EQ(text_of(run_task(mcp_request(connection, "tools/call", echo_params("after"), 20s))), "after");
    }
    EXPECT_TRUE(connection->pending.with([](const auto& p) { return p.empty(); }));
}

TEST_F(McpStdio, AServerThatStopsReadingFailsTheCallAndEndsInError) {
    auto connection = connect({"--stop-reading-after-list"});
    const pid_t pid = connection->pid;
    // Far more than a pipe holds, so the write itself cannot finish.
    const auto stuck = run_task(mcp_request(connection, "tools/call", echo_params(std::string(1 << 20, 'x')), 200ms));
    ASSERT_FALSE(stuck.has_value());
    EXPECT_EQ(stuck.error(), "MCP tools/call timed out");
    auto state = connection->state.copy();
    EXPECT_EQ(state.status, "error");
    EXPECT_EQ(state.error, "server stopped reading requests");
    EXPECT_TRUE(testing::group_ends(pid));
    // Nothing is written to it any more.
    const auto later = run_task(mcp_request(connection, "tools/call", echo_params("x"), 20s));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), "stdio not writable");
}

TEST_F(McpStdio, AServerThatExitsDuringInitializeEndsInError) {
    auto connection = connect({"--exit-on-initialize"}, "error");
    EXPECT_EQ(connection->state.copy().error, "server process exited");
}

TEST_F(McpStdio, AHandshakeWithoutAnswerEndsInErrorAfterItsLimit) {
    McpTimings timings = testing::generous_mcp_timings();
    timings.initialize = 100ms;
    rebuild(timings);
    auto connection = connect({"--no-reply"}, "error");
    EXPECT_EQ(connection->state.copy().error, "MCP initialize timed out");
    EXPECT_TRUE(testing::group_ends(connection->pid));
}

TEST_F(McpStdio, RetiringAServerLeavesNoProcessOfItsGroup) {
    for (const auto& args : std::initializer_list<std::vector<std::string>>{
             {}, {"--grandchild"}, {"--launcher"}, {"--launcher", "--grandchild"}}) {
        const std::string what = args.empty() ? "plain" : args.size() == 1 ? args[0] : args[0] + " " + args[1];
        auto connection = connect(args);
        const pid_t pid = connection->pid;
        ASSERT_GT(pid, 0) << what;
        if (!args.empty()) EXPECT_GE(testing::live_group_members(pid).size(), 2u) << what;

        set_servers(Json::array());
        sync();
        EXPECT_EQ(manager->connection("a"), nullptr) << what;
        EXPECT_EQ(connection->state.copy().status, "closed") << what;
        // SIGKILL went to all of them; the others take a moment to die.
        EXPECT_TRUE(testing::group_ends(pid)) << what;
        // The server was this program's child and has been reaped: not even a zombie is left.
        testing::ProcStat stat;
        EXPECT_FALSE(testing::read_proc_stat(pid, stat)) << what << " state " << stat.state;
    }
}

TEST_F(McpStdio, AnEntryWithoutAUsableCommandEndsInErrorWithoutAProcess) {
    struct Case {
        const char* what;
        Json entry;
        const char* error;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"no command", Json{{"id", "a"}, {"enabled", true}}, "stdio server needs a command"},
             {"an empty command", Json{{"id", "a"}, {"enabled", true}, {"command", ""}}, "stdio server needs a command"},
             {"a command that is not a text", Json{{"id", "a"}, {"enabled", true}, {"command", 5}},
              "stdio server needs a command"},
             {"http in capitals is stdio", Json{{"id", "a"}, {"enabled", true}, {"transport", "HTTP"}, {"url", "http://x"}},
              "stdio server needs a command"},
             {"a program that is not there", Json{{"id", "a"}, {"enabled", true}, {"command", "velmora-no-such-mcp"}},
              "Could not start velmora-no-such-mcp: No such file or directory."},
         }) {
        set_servers(Json::array({c.entry}));
        sync();
        auto connection = wait_for_status("a", "error");
        EXPECT_EQ(connection->state.copy().error, c.error) << c.what;
        EXPECT_EQ(connection->pid.load(), -1) << c.what;
        set_servers(Json::array());
        sync();
    }
}

TEST_F(McpStdio, TheServerGetsItsEnvironmentAndIsFoundOnItsPath) {
    const std::filesystem::path program(testing::kFakeMcpServer);
    Json entry = fixture_entry("a");
    entry["command"] = program.filename().string();
    entry["env"] = Json{{"PATH", program.parent_path().string()}, {"VELMORA_MCP_PROBE", "probe"}, {"VELMORA_MCP_NUMBER", 5}};
    set_servers(Json::array({entry}));
    sync();
    wait_for_status("a", "ready");
    EXPECT_EQ(call("mcp__a__env", Json{{"name", "VELMORA_MCP_PROBE"}}), "probe");
    EXPECT_EQ(call("mcp__a__env", Json{{"name", "VELMORA_MCP_NUMBER"}}), "(unset)");
}

TEST_F(McpStdio, ToolCallsThroughTheExecutor) {
    connect({});
    struct Case {
        const char* tool;
        Json args;
        const char* text;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"mcp__a__echo", Json{{"text", "x"}}, "x"},
             {"mcp__a__echo", Json(), "{}"},
             {"mcp__a__echo", Json(false), "{}"},
             {"mcp__a__echo", Json(""), "{}"},
             {"mcp__a__echo", Json::array({1, 2}), "[1,2]"},
             {"mcp__a__fail", Json::object(), "MCP tool error: it failed"},
             {"mcp__a__explode", Json::object(), "MCP tool error: tool exploded"},
             {"mcp__a__Echo", Json::object(), "Unknown tool: mcp__a__Echo"},
         })
        EXPECT_EQ(call(c.tool, c.args), c.text) << c.tool << " " << dump_json(c.args);
}

TEST_F(McpStdio, TheModelIsOfferedTheServersToolsAfterTheBuiltInOnes) {
    connect({});
    const Json offered = ProgramAgentTools().tool_definitions(*brain, PermissionRules{}, false);
    std::vector<std::string> mcp;
    bool mcp_started = false;
    for (const Json& definition : offered) {
        const std::string name = definition["name"];
        if (name.starts_with("mcp__")) {
            mcp_started = true;
            mcp.push_back(name);
        } else {
            EXPECT_FALSE(mcp_started) << name << " after the MCP tools";
        }
    }
    EXPECT_EQ(mcp, (std::vector<std::string>{"mcp__a__echo", "mcp__a__pid", "mcp__a__env", "mcp__a__hold",
                                             "mcp__a__fail", "mcp__a__explode"}));
}

class McpHttp : public McpFixture {
protected:
    std::shared_ptr<McpConnection> connect(testing::FakeMcpHttpServer& server, const std::string& status = "ready") {
        set_servers(Json::array({http_entry("h", server.url())}));
        sync();
        return wait_for_status("h", status);
    }
};

TEST_F(McpHttp, RepliesComeAsJsonOrAsAnEventStream) {
    for (bool stream : {false, true}) {
        testing::FakeMcpHttpServer server;
        server.set_event_stream(stream);
        connect(server);
        EXPECT_EQ(call("mcp__h__echo", Json{{"text", "over http"}}), "over http") << stream;
        EXPECT_EQ(server.methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list",
                                                              "tools/call"}));
        for (const auto& request : server.requests()) {
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.header("Content-Type"), "application/json");
            EXPECT_EQ(request.header("Accept"), "application/json, text/event-stream");
            EXPECT_EQ(request.header("Authorization"), std::nullopt);
        }
        set_servers(Json::array());
        sync();
    }
}

TEST_F(McpHttp, AStreamOfNotificationsAloneIsNoAnswer) {
    testing::FakeMcpHttpServer server;
    server.answer_with_notifications_only("tools/call");
    connect(server);
    EXPECT_EQ(call("mcp__h__echo", Json{{"text", "x"}}), "MCP tool error: no JSON-RPC response from server");

    // Not even during the handshake: the server does not count as ready.
    testing::FakeMcpHttpServer silent;
    silent.answer_with_notifications_only("initialize");
    EXPECT_EQ(connect(silent, "error")->state.copy().error, "no JSON-RPC response from server");
}

TEST_F(McpHttp, AnErrorStatusFailsTheRequestWithItsReason) {
    struct Case {
        int status;
        const char* error;
    };
    for (auto [status, error] : std::initializer_list<Case>{
             {500, "HTTP 500 Internal Server Error"}, {401, "HTTP 401 Unauthorized"}, {599, "HTTP 599 "}}) {
        testing::FakeMcpHttpServer server;
        server.answer_with_status("initialize", status);
        EXPECT_EQ(connect(server, "error")->state.copy().error, error);
        set_servers(Json::array());
        sync();
    }
}

TEST_F(McpHttp, TheSessionIdGoesOnEveryLaterPost) {
    testing::FakeMcpHttpServer server;
    server.set_session_id("session-1");
    connect(server);
    call("mcp__h__echo", Json{{"text", "x"}});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].header("Mcp-Session-Id"), std::nullopt);
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].header("Mcp-Session-Id"), "session-1") << i;
}

TEST_F(McpHttp, ATimeOutAbortsTheTransfer) {
    rebuild(testing::generous_mcp_timings(), 200ms);
    testing::FakeMcpHttpServer server;
    server.never_answer("tools/call");
    connect(server);
    EXPECT_EQ(call("mcp__h__echo", Json{{"text", "x"}}), "MCP tool error: MCP request timed out");
    EXPECT_TRUE(server.http().wait_for_abandoned(1)) << "the transfer was left running";
}

TEST_F(McpHttp, AnUnansweredNotificationDoesNotHoldUpTheHandshake) {
    McpTimings timings = testing::generous_mcp_timings();
    timings.initialized_notice = 100ms;
    rebuild(timings);
    testing::FakeMcpHttpServer server;
    server.never_answer("notifications/initialized");
    connect(server);
    EXPECT_EQ(call("mcp__h__echo", Json{{"text", "x"}}), "x");
}

TEST(McpHttpHeaders, FixedHeadersThenTheConfiguredOnesThenTheSession) {
    using H = HttpHeaders;
    struct Case {
        const char* what;
        const char* configured;
        std::optional<std::string> session;
        H headers;
    };
    const H fixed{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    auto with = [&](H more) {
        H all = fixed;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"none", "null", std::nullopt, fixed},
             {"in their order", R"({"X-B": "2", "Authorization": "Bearer t", "X-A": "1"})", std::nullopt,
              with({{"X-B", "2"}, {"Authorization", "Bearer t"}, {"X-A", "1"}})},
             {"values that are not texts are skipped", R"({"X-N": 5, "X-O": {"a": 1}, "X-S": "s"})", std::nullopt,
              with({{"X-S", "s"}})},
             {"names and values HTTP does not allow are skipped",
              R"({"Bad Name": "v", "X-Line": "a\r\nInjected: 1", "X-Nul": "a\u0000b", "": "v", "X-Tab": "a\tb"})",
              std::nullopt, with({{"X-Tab", "a\tb"}})},
             {"a fixed name replaces the fixed value", R"({"accept": "application/json"})", std::nullopt,
              H{{"Content-Type", "application/json"}, {"Accept", "application/json"}}},
             {"the session last", R"({"X-A": "1"})", "s-1", with({{"X-A", "1"}, {"Mcp-Session-Id", "s-1"}})},
             {"a session id that may not be sent", "{}", "s\n1", fixed},
         }) {
        const H got = mcp_http_headers(parse_json(c.configured).value(), c.session);
        ASSERT_EQ(got.size(), c.headers.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.headers[i].name) << c.what;
            EXPECT_EQ(got[i].value, c.headers[i].value) << c.what;
        }
    }
}

}  // namespace
}  // namespace velmora
