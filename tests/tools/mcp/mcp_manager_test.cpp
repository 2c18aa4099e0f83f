#include "tools/mcp/mcp_manager.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <utility>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_mcp_server_http.hpp"
#include "support/fake_provider.hpp"
#include "support/process_probe.hpp"
#include "tools/mcp/mcp_fixture.hpp"
#include "util/text.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::fixture_entry;
using testing::FakeReply;
using testing::http_entry;
using testing::McpFixture;

Json parse(const char* text) { return parse_json(text).value(); }

std::string status_of(const std::shared_ptr<McpConnection>& c) {
    return c->state.with([](const McpConnectionState& s) { return s.status; });
}

// Holds a fake endpoint's answers until opened; it opens at the latest when it goes, so that a
// failed test never leaves the fake's thread waiting.
class Gate {
public:
    ~Gate() { open(); }
    std::shared_future<void> opened() const { return opened_; }
    void open() {
        if (!open_.exchange(true)) promise_.set_value();
    }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_ = promise_.get_future().share();
    std::atomic<bool> open_{false};
};

// The fields of a form-encoded body, decoded, in order.
std::vector<std::pair<std::string, std::string>> form_fields(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string field = body.substr(start, end - start);
        const size_t eq = field.find('=');
        out.emplace_back(percent_decode(field.substr(0, eq)), eq == std::string::npos ? "" : percent_decode(field.substr(eq + 1)));
        start = end + 1;
    }
    return out;
}

class McpSync : public McpFixture {};

TEST_F(McpSync, TheSameConfigurationKeepsItsServerProcess) {
    set_servers(Json::array({fixture_entry("a")}));
    sync();
    auto first = wait_for_status("a", "ready");
    const pid_t pid = first->pid;

    sync();
    EXPECT_EQ(manager->connection("a"), first);
    EXPECT_EQ(call("mcp__a__pid", Json::object()), std::to_string(pid));

    // The name takes no part: the connection, and the name it was made with, stay.
    Json renamed = fixture_entry("a");
    renamed["name"] = "Renamed";
    set_servers(Json::array({renamed}));
    sync();
    EXPECT_EQ(manager->connection("a"), first);
    EXPECT_EQ(store->store_get("mcpStatus")["a"]["name"], "Server a");
}

TEST_F(McpSync, ChangedArgumentsReplaceTheProcessAndCloseItsCalls) {
    set_servers(Json::array({fixture_entry("a")}));
    sync();
    auto old = wait_for_status("a", "ready");
    const pid_t old_pid = old->pid;
    Json hold = Json::object();
    hold["name"] = "hold";
    hold["arguments"] = Json::object();
    auto waiting = start(mcp_request(old, "tools/call", hold, 20s));
    ASSERT_TRUE(wait_until([&] { return old->pending.with([](const auto& p) { return p.size(); }) == 1; }));

    set_servers(Json::array({fixture_entry("a", {"--noise"})}));
    sync();
    const auto closed = waiting.get();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), "MCP connection closed");
    EXPECT_EQ(status_of(old), "closed");
    EXPECT_TRUE(testing::group_ends(old_pid));

    auto replaced = wait_for_status("a", "ready");
    EXPECT_NE(replaced, old);
    EXPECT_NE(replaced->pid.load(), old_pid);
    EXPECT_EQ(call("mcp__a__pid", Json::object()), std::to_string(replaced->pid.load()));
}

TEST_F(McpSync, OnlyAnEnabledTrueWithAnIdConnects) {
    struct Case {
        const char* what;
        const char* changes;  // merged into the fixture's entry; a null member is removed
        bool connects;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"enabled true", "{}", true},
             {"enabled 1", R"({"enabled": 1})", false},
             {"enabled \"yes\"", R"({"enabled": "yes"})", false},
             {"enabled false", R"({"enabled": false})", false},
             {"no enabled", R"({"enabled": null})", false},
             {"no id", R"({"id": null})", false},
             {"an empty id", R"({"id": ""})", false},
             {"an id that is not a text", R"({"id": 7})", false},
         }) {
        Json entry = fixture_entry("a");
        entry.merge_patch(parse(c.changes));
        set_servers(Json::array({entry}));
        sync();
        const Json status = store->store_get("mcpStatus");
        EXPECT_EQ(status.size(), c.connects ? 1u : 0u) << c.what << ": " << dump_json(status);
        set_servers(Json::array());
        sync();
    }
    // Items that are not objects are passed over; mcpServers that is not a list retires all.
    set_servers(Json::array({"a", 3, Json(), fixture_entry("a")}));
    sync();
    EXPECT_NE(manager->connection("a"), nullptr);
    set_servers(Json{{"a", fixture_entry("a")}});
    sync();
    EXPECT_EQ(manager->connection("a"), nullptr);
}

TEST_F(McpSync, OfTwoItemsWithOneIdTheLaterIsUsed) {
    Json first = fixture_entry("a");
    first["name"] = "first";
    Json second = fixture_entry("a", {"--noise"});
    second["name"] = "second";
    set_servers(Json::array({first, second}));
    sync();
    wait_for_status("a", "ready");
    EXPECT_EQ(manager->connection("a")->display_name(), "second");
}

TEST_F(McpSync, StatusAndToolsArePublishedToTheStoreAndThePanel) {
    set_servers(Json::array({fixture_entry("b"), fixture_entry("a", {"--exit-on-initialize"})}));
    sync();
    wait_for_status("b", "ready");
    wait_for_status("a", "error");
    const Json status = wait_for_stored_status([](const Json& s) {
        return s.contains("a") && s["a"]["status"] == "error" && s.contains("b") && s["b"]["status"] == "ready";
    });
    EXPECT_EQ(dump_json(status), dump_json(parse(R"({
        "a": {"name": "Server a", "status": "error", "error": "server process exited", "tools": 0},
        "b": {"name": "Server b", "status": "ready", "error": "", "tools": 6}})")));
    EXPECT_EQ(dump_json(manager->mcp_status_list()), dump_json(status));
    const Json records = manager->collect_mcp_tools();
    ASSERT_EQ(records.size(), 6u);  // b's tools only: a is not ready
    EXPECT_EQ(dump_json(records[0]), dump_json(parse(R"({"serverId": "b", "serverName": "Server b", "name": "echo",
        "description": "Echoes its text", "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}})")));
    EXPECT_TRUE(manager->registry()->has_tool("mcp__b__echo"));
    ASSERT_TRUE(wait_until([&] {
        const auto lists = mirror->of_type("mcp_tools");
        return !lists.empty() && !lists.back()["list"].empty();
    }));
    const auto lists = mirror->of_type("mcp_tools");
    EXPECT_EQ(dump_json(lists.back()["list"][0]), dump_json(parse(R"({"name": "mcp__b__echo", "server": "Server b",
        "tool": "echo", "description": "Echoes its text",
        "schema": {"type": "object", "properties": {"text": {"type": "string"}}}})")));
    EXPECT_EQ(dump_json(manager->router_tools(*brain)), dump_json(lists.back()["list"]));
}

TEST_F(McpSync, AServerWhoseProcessEndsShowsItsErrorAndNoTools) {
    set_servers(Json::array({fixture_entry("a")}));
    sync();
    auto connection = wait_for_status("a", "ready");
    ::kill(connection->pid, SIGKILL);
    wait_for_status("a", "error");
    const Json status = wait_for_stored_status([](const Json& s) { return s["a"]["status"] == "error"; });
    EXPECT_EQ(dump_json(status["a"]), R"({"name":"Server a","status":"error","error":"server process exited","tools":0})");
    EXPECT_FALSE(manager->registry()->has_tool("mcp__a__echo"));
    EXPECT_EQ(call("mcp__a__echo", Json::object()), "Unknown tool: mcp__a__echo");
    // Reaped with its group, though nobody retired it.
    EXPECT_TRUE(testing::process_ends(connection->pid));
}

TEST_F(McpSync, CallsOfServersThatAreNotReadyAnswerWhy) {
    set_servers(Json::array({fixture_entry("slow", {"--no-reply"}), fixture_entry("dead", {"--exit-on-initialize"})}));
    sync();
    wait_for_status("dead", "error");
    // As a registry published a moment before would still have them.
    McpSnapshot stale;
    stale.seq = 1000000;
    for (const char* server : {"slow", "dead", "gone"})
        stale.tools.push_back(Json{{"serverId", server}, {"serverName", server}, {"name", "echo"}, {"description", ""},
                                   {"inputSchema", Json::object()}});
    ASSERT_TRUE(run_task(register_mcp_tools(stale, brain, manager->registry())));
    EXPECT_EQ(call("mcp__slow__echo", Json::object()), "MCP tool error: MCP server \"slow\" is not connected (connecting).");
    EXPECT_EQ(call("mcp__dead__echo", Json::object()),
              "MCP tool error: MCP server \"dead\" is not connected (error: server process exited).");
    EXPECT_EQ(call("mcp__gone__echo", Json::object()), "MCP tool error: Unknown MCP server \"gone\".");
    EXPECT_EQ(run_task(call_mcp_tool(manager, "mcp__none__echo", Json::object(), 1s)), "Unknown MCP tool: mcp__none__echo");
}

TEST_F(McpSync, AnOlderReadingOfTheSettingsFinishingLastChangesNoConnection) {
    // The first sync reads a server whose token must be refreshed and waits for the endpoint;
    // meanwhile the settings change and a second sync applies them.
    testing::FakeProvider tokens;
    Gate gate;
    tokens.respond([released = gate.opened()](const testing::CapturedRequest&) {
        released.wait();
        return FakeReply::json(200, Json{{"access_token", "new"}, {"expires_in", 3600}});
    });
    testing::FakeMcpHttpServer http_server;
    Json auth = Json{{"access", "old"}, {"refresh", "r"}, {"tokenEndpoint", tokens.url("/token")}};
    store->store_write_area("local", Json{{"mcpAuth:h", auth}});
    set_servers(Json::array({http_entry("h", http_server.url())}));
    auto older = start(manager->sync_mcp_servers(brain));
    ASSERT_TRUE(tokens.wait_for_requests(1));

    set_servers(Json::array({fixture_entry("a")}));
    sync();
    gate.open();
    older.get();
    EXPECT_EQ(manager->connection("h"), nullptr);
    EXPECT_NE(manager->connection("a"), nullptr);
    EXPECT_TRUE(http_server.requests().empty());
}

// ---- sign-in records --------------------------------------------------------------------------

class McpSignIn : public McpFixture {
protected:
    Json expiring_record(int64_t ahead_ms) {
        return Json{{"access", "old-token"},
                    {"refresh", "refresh-1"},
                    {"expires", static_cast<int64_t>(now_ms()) + ahead_ms},
                    {"clientId", "client"},
                    {"clientSecret", "secret"},
                    {"scope", "tools"},
                    {"tokenEndpoint", tokens.url("/token")},
                    {"note", "kept"}};
    }

    void store_record(const Json& record) { store->store_write_area("local", Json{{"mcpAuth:h", record}}); }

    std::optional<std::string> authorization_seen() {
        const auto requests = server.requests();
        if (requests.empty()) return "(no request)";
        return requests.front().header("Authorization");
    }

    testing::FakeProvider tokens;
    testing::FakeMcpHttpServer server;
};

TEST_F(McpSignIn, AnExpiringTokenIsRefreshedOnceUnderTwoOverlappingSyncs) {
    Gate gate;
    tokens.respond([released = gate.opened()](const testing::CapturedRequest&) {
        released.wait();
        return FakeReply::json(200, Json{{"access_token", "new-token"}, {"expires_in", 3600}});
    });
    store_record(expiring_record(30000));
    set_servers(Json::array({http_entry("h", server.url())}));
    auto first = start(manager->sync_mcp_servers(brain));
    ASSERT_TRUE(tokens.wait_for_requests(1));
    auto second = start(manager->sync_mcp_servers(brain));
    gate.open();
    first.get();
    second.get();

    ASSERT_EQ(tokens.request_count(), 1u);
    const auto post = tokens.requests()[0];
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(form_fields(post.body), (std::vector<std::pair<std::string, std::string>>{
                                          {"grant_type", "refresh_token"},
                                          {"refresh_token", "refresh-1"},
                                          {"client_id", "client"},
                                          {"client_secret", "secret"},
                                          {"scope", "tools"}}));
    const Json stored = store->store_get("mcpAuth:h");
    std::vector<std::string> keys;
    for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"access", "refresh", "expires", "clientId", "clientSecret", "scope",
                                              "tokenEndpoint", "note"}));
    EXPECT_EQ(stored["access"], "new-token");
    EXPECT_EQ(stored["refresh"], "refresh-1");
    EXPECT_NEAR(stored["expires"].get<double>(), static_cast<double>(now_ms()) + 3600000, 60000);

    auto connection = wait_for_status("h", "ready");
    EXPECT_EQ(authorization_seen(), "Bearer new-token");
    // The sync that the written record sets off finds the token fresh and changes nothing.
    sync();
    EXPECT_EQ(manager->connection("h"), connection);
    EXPECT_EQ(tokens.request_count(), 1u);
}

TEST_F(McpSignIn, AShortLivedTokenIsNotRefreshedAgainByTheSyncItsRecordSetsOff) {
    // Ten seconds, or already past: either reads as expiring as soon as it is stored.
    for (int expires_in : {10, -5}) {
        testing::FakeMcpHttpServer fresh;
        const size_t before = tokens.request_count();
        tokens.always(FakeReply::json(200, Json{{"access_token", "short-" + std::to_string(expires_in)},
                                                {"expires_in", expires_in}}));
        store_record(expiring_record(0));
        set_servers(Json::array({http_entry("h", fresh.url())}));
        sync();
        auto connection = wait_for_status("h", "ready");
        sync();
        sync();
        EXPECT_EQ(tokens.request_count() - before, 1u) << expires_in;
        EXPECT_EQ(manager->connection("h"), connection) << expires_in;
        EXPECT_EQ(fresh.requests().at(0).header("Authorization"), "Bearer short-" + std::to_string(expires_in));
        set_servers(Json::array());
        sync();
    }
}

TEST_F(McpSignIn, WhenARecordIsRefreshed) {
    struct Case {
        const char* what;
        Json record;
        bool refreshed;
    };
    auto without = [&](const char* key) {
        Json r = expiring_record(30000);
        r.erase(key);
        return r;
    };
    tokens.always(FakeReply::json(200, Json{{"access_token", "new-token"}}));
    for (const auto& c : std::initializer_list<Case>{
             {"30 s ahead", expiring_record(30000), true},
             {"60 s ahead", expiring_record(60000), true},
             {"61 s ahead", expiring_record(61000), false},
             {"without expires", without("expires"), true},
             {"without a refresh token", without("refresh"), false},
         }) {
        const size_t before = tokens.request_count();
        store_record(c.record);
        set_servers(Json::array({http_entry("h", server.url())}));
        sync();
        EXPECT_EQ(tokens.request_count() - before, c.refreshed ? 1u : 0u) << c.what;
        const Json stored = store->store_get("mcpAuth:h");
        EXPECT_EQ(stored["access"], c.refreshed ? "new-token" : "old-token") << c.what;
        if (c.refreshed) EXPECT_TRUE(stored["expires"].is_number()) << c.what;
        set_servers(Json::array());
        sync();
    }
}

TEST_F(McpSignIn, TheBearerHeaderFollowsTheRecord) {
    struct Case {
        const char* what;
        Json record;
        Json headers;
        std::optional<std::string> authorization;
    };
    tokens.always(FakeReply::json(400, Json{{"error", "invalid_grant"}}));
    for (const auto& c : std::initializer_list<Case>{
             {"a fresh token", Json{{"access", "fresh"}, {"expires", static_cast<int64_t>(now_ms()) + 3600000}}, Json(),
              "Bearer fresh"},
             {"no record", Json(), Json(), std::nullopt},
             {"no access token", Json{{"refresh", "r"}}, Json(), std::nullopt},
             {"a refused refresh", expiring_record(0), Json(), std::nullopt},
             {"an authorization of its own", Json{{"access", "fresh"}}, Json{{"authorization", "Basic abc"}},
              "Basic abc"},
             {"an empty authorization of its own", Json{{"access", "fresh"}}, Json{{"Authorization", ""}},
              "Bearer fresh"},
         }) {
        testing::FakeMcpHttpServer fresh;
        store->store_write_area("local", Json{{"mcpAuth:h", c.record}});
        Json entry = http_entry("h", fresh.url());
        if (!c.headers.is_null()) entry["headers"] = c.headers;
        set_servers(Json::array({entry}));
        sync();
        wait_for_status("h", "ready");
        ASSERT_FALSE(fresh.requests().empty()) << c.what;
        EXPECT_EQ(fresh.requests()[0].header("Authorization"), c.authorization) << c.what;
        // Nothing here is refreshed; a refused refresh leaves the record as it was.
        EXPECT_EQ(dump_json(store->store_get("mcpAuth:h")), dump_json(c.record)) << c.what;
        set_servers(Json::array());
        sync();
    }
}

TEST_F(McpSignIn, AStalledTokenEndpointLetsTheSyncEnd) {
    McpTimings timings = testing::generous_mcp_timings();
    timings.token_request = 200ms;
    rebuild(timings);
    tokens.always(FakeReply::hang_up());
    store_record(expiring_record(0));
    set_servers(Json::array({http_entry("h", server.url())}));
    sync();
    wait_for_status("h", "ready");
    EXPECT_EQ(authorization_seen(), std::nullopt);
    EXPECT_EQ(store->store_get("mcpAuth:h")["access"], "old-token");
    EXPECT_TRUE(tokens.wait_for_abandoned(1)) << "the token request was left running";
}

}  // namespace
}  // namespace velmora
