// The local bridge client against a fake bridge server on 127.0.0.1, switched by the settings
// as the program switches it: the greeting on the literal address, the tool requests and their
// answers, the heartbeat, the switch turning it off or moving it, the retries, and a server of
// another user that never gets an upgrade.
#include "cloud/bridge_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "brain/brain.hpp"
#include "cloud/cloud_switches.hpp"
#include "platform/async/channels.hpp"
#include "platform/log.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_bridge.hpp"
#include "support/fake_view_host.hpp"
#include "support/other_user_listener.hpp"
#include "support/ui_loop.hpp"
#include "tools/tool_executor.hpp"
#include "tools/tool_registry.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeBridgeServer;
using testing::OtherUserListener;

constexpr auto kHeartbeatPeriod = 300ms;
constexpr auto kRetryWait = 50ms;
constexpr const char* kHello = R"({"type":"hello","client":"brellix","version":"0.1.0"})";
constexpr const char* kHeartbeat = R"({"type":"heartbeat"})";

Task<ToolOutput> slow_tool(std::shared_ptr<StopSignal> release) {
    co_await release->wait();
    ToolOutput out;
    out.text = "slow done";
    co_return out;
}

Task<ToolOutput> echo_tool(Json args) {
    ToolOutput out;
    out.text = dump_json(args);
    co_return out;
}

Task<ToolOutput> picture_tool() {
    ToolOutput out;
    out.text = "a picture";
    out.image = Json{{"mediaType", "image/jpeg"}, {"data", "AAAA"}};
    co_return out;
}

// A port nobody listens on at the moment.
uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

class BridgeClientTest : public ::testing::Test {
protected:
    BridgeClientTest() {
        views.add_standard_views();
        views.set_ui_thread(std::this_thread::get_id());
        release = std::make_shared<StopSignal>(runtime.executor());
        auto registry = std::make_shared<ToolRegistry>();
        registry->add("slow", [release = release](Json, Json) { return slow_tool(release); });
        registry->add("echo", [](Json args, Json) { return echo_tool(std::move(args)); });
        registry->add("picture", [](Json, Json) { return picture_tool(); });
        set_tool_registry(*brain, registry);
    }
    ~BridgeClientTest() override {
        release->fire();
        testing::settle_brain(brain);
    }

    BrainServices services() {
        BrainServices s;
        BridgeTimings timings;
        timings.heartbeat_period = kHeartbeatPeriod;
        timings.retry_wait = kRetryWait;
        timings.connect_limit = 5s;
        s.bridge = std::make_shared<BridgeClient>(timings);
        return s;
    }

    // Stores the settings and applies them as the store watcher does.
    void apply(Json settings) {
        store->store_write_area("local", Json{{"settings", std::move(settings)}});
        apply_bridge_setting(*brain);
    }
    // System control lets the bridge's plain tool calls through without a question here: the
    // questions are the outside gate's own tests (tests/cloud/remote_requests_test.cpp).
    void bridge_on(const Json& port) {
        apply(Json{{"bridgeEnabled", true}, {"bridgePort", port}, {"osAutomation", "auto"}});
    }

    Json status() const { return store->store_get("bridgeStatus"); }
    ::testing::AssertionResult wait_for_status(const std::string& want, std::chrono::milliseconds timeout = 10s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (status() == Json(want)) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(5ms);
        }
        return ::testing::AssertionFailure() << "bridgeStatus is " << dump_json(status()) << ", not " << want;
    }

    Runtime runtime{2};
    std::shared_ptr<StopSignal> release;  // lets the slow tool finish
    testing::UiLoop loop;
    testing::FakeViewHost views;
    std::shared_ptr<Store> store = std::make_shared<Store>(runtime.executor(), StoreArea{}, StoreArea{});
    AppState state{std::filesystem::path(), store, loop.ui(), views};
    std::shared_ptr<Brain> brain = std::make_shared<Brain>(state, runtime, services());
};

TEST_F(BridgeClientTest, GreetsOnTheLiteralAddressWithNothingExtra) {
    FakeBridgeServer server;
    // A port stored as a text is read as its number.
    bridge_on(std::to_string(server.port()));
    ASSERT_TRUE(server.wait_for_upgrades(1));
    const auto upgrade = server.upgrades().front();
    EXPECT_EQ(upgrade.target, "/");
    EXPECT_EQ(upgrade.header("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(upgrade.header("origin"), std::nullopt);
    EXPECT_EQ(upgrade.header("sec-websocket-protocol"), std::nullopt);
    EXPECT_EQ(upgrade.header("user-agent"), std::nullopt);
    ASSERT_TRUE(server.wait_for_text(kHello));
    EXPECT_EQ(server.received().front(), std::string("text:") + kHello) << "the greeting comes first";
    EXPECT_TRUE(wait_for_status("connected"));
}

TEST_F(BridgeClientTest, ToolRequestsAreAnsweredInTheResultFormAndEverythingElseIsIgnored) {
    FakeBridgeServer server;
    bridge_on(server.port());
    ASSERT_TRUE(server.wait_for_text(kHello));
    struct Case {
        const char* request;
        const char* reply;
    };
    const std::initializer_list<Case> cases = {
        {R"({"type":"tool","id":7,"name":"nope"})", R"({"type":"result","id":7,"ok":true,"result":"Unknown tool: nope","error":""})"},
        {R"({"type":"tool","name":"missing"})", R"({"type":"result","ok":true,"result":"Unknown tool: missing","error":""})"},
        {R"({"type":"tool","id":"a","name":"echo","args":{"x":1.5,"y":[true]}})",
         R"({"type":"result","id":"a","ok":true,"result":"{\"x\":1.5,\"y\":[true]}","error":""})"},
        {R"({"type":"tool","id":{"n":3},"name":"echo","args":null})",
         R"({"type":"result","id":{"n":3},"ok":true,"result":"{}","error":""})"},
        {R"({"type":"tool","id":null,"name":"echo","args":0})", R"({"type":"result","id":null,"ok":true,"result":"{}","error":""})"},
        {R"({"type":"tool","id":9,"name":"picture"})",
         R"({"type":"result","id":9,"ok":true,"result":{"content":"a picture","image":{"mediaType":"image/jpeg","data":"AAAA"}},"error":""})"},
        {R"({"type":"tool","id":10,"name":5})", R"({"type":"result","id":10,"ok":true,"result":"Unknown tool: ","error":""})"},
    };
    // Frames that are no tool request get no answer and leave the connection open.
    for (const char* ignored : {"not json", R"({"type":"ping","id":1})", R"({"type":"TOOL","id":2,"name":"echo"})",
                                R"(["tool"])", R"({"id":3,"name":"echo"})"})
        server.send(ignored);
    for (const auto& c : cases) server.send(c.request);
    for (const auto& c : cases) {
        const std::string want = c.reply;
        EXPECT_TRUE(server.wait_for_text([&](std::string_view text) { return text == want; })) << c.request;
    }
    const auto frames = server.received();
    const auto results = std::count_if(frames.begin(), frames.end(),
                                       [](const std::string& f) { return f.starts_with("text:{\"type\":\"result\""); });
    EXPECT_EQ(results, static_cast<long>(cases.size()));
    EXPECT_FALSE(server.ended());
    EXPECT_EQ(server.upgrades().size(), 1u);
}

TEST_F(BridgeClientTest, ASlowToolHoldsUpNeitherOtherRequestsNorTheHeartbeat) {
    FakeBridgeServer server;
    bridge_on(server.port());
    ASSERT_TRUE(server.wait_for_text(kHello));
    server.send(R"({"type":"tool","id":1,"name":"slow"})");
    server.send(R"({"type":"tool","id":2,"name":"echo"})");
    ASSERT_TRUE(server.wait_for_text(R"("id":2)"));
    ASSERT_TRUE(server.wait_for_text(kHeartbeat));
    EXPECT_FALSE(server.wait_for_text(R"("id":1)", 0ms)) << "the slow tool has not finished";
    release->fire();
    const auto slow = server.wait_for_text(R"("id":1)");
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->text, R"({"type":"result","id":1,"ok":true,"result":"slow done","error":""})");
}

TEST_F(BridgeClientTest, TheFirstHeartbeatComesOnePeriodAfterTheConnectionOpens) {
    FakeBridgeServer server;
    bridge_on(server.port());
    ASSERT_TRUE(server.wait_for_upgrades(1));
    const auto opened = server.upgraded_at();
    const auto first = server.wait_for_text(kHeartbeat);
    ASSERT_TRUE(first);
    EXPECT_GE(first->at - opened, kHeartbeatPeriod);
    const auto frames = server.received();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0], std::string("text:") + kHello);
    EXPECT_EQ(frames[1], std::string("text:") + kHeartbeat) << "nothing before the heartbeat but the greeting";
}

TEST_F(BridgeClientTest, SwitchingOffWhileConnectedClosesTheConnectionAndStaysOff) {
    FakeBridgeServer server;
    bridge_on(server.port());
    ASSERT_TRUE(wait_for_status("connected"));
    ASSERT_TRUE(server.wait_for_upgrades(1));
    apply(Json{{"bridgeEnabled", false}, {"bridgePort", server.port()}});
    EXPECT_TRUE(server.wait_for_end());
    EXPECT_EQ(status(), "off");
    // Long enough for several retries, had the client gone on.
    std::this_thread::sleep_for(6 * kRetryWait);
    EXPECT_EQ(status(), "off");
    EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(BridgeClientTest, APortChangeReconnectsWhileTheSamePortChangesNothing) {
    FakeBridgeServer first;
    FakeBridgeServer second;
    bridge_on(first.port());
    ASSERT_TRUE(first.wait_for_upgrades(1));
    ASSERT_TRUE(wait_for_status("connected"));
    const uint64_t generation = bridge_generation(*brain);

    apply(Json{{"bridgeEnabled", true}, {"bridgePort", first.port()}, {"theme", "dark"}});
    std::this_thread::sleep_for(6 * kRetryWait);
    EXPECT_EQ(bridge_generation(*brain), generation);
    EXPECT_FALSE(first.ended());
    EXPECT_EQ(first.accepted(), 1u);

    bridge_on(second.port());
    EXPECT_TRUE(first.wait_for_end());
    ASSERT_TRUE(second.wait_for_text(kHello));
    EXPECT_TRUE(wait_for_status("connected"));
    EXPECT_EQ(bridge_generation(*brain), generation + 1);
    EXPECT_EQ(brain->cloud->bridge_port.load(), second.port());
    EXPECT_EQ(first.accepted(), 1u) << "the old client does not come back";
}

TEST_F(BridgeClientTest, WithNoServerItSaysDisconnectedAndKeepsTrying) {
    const uint16_t port = free_port();
    bridge_on(port);
    ASSERT_TRUE(wait_for_status("disconnected"));
    // A server that starts later is found by the next attempt.
    FakeBridgeServer late(port);
    ASSERT_TRUE(late.wait_for_text(kHello));
    EXPECT_TRUE(wait_for_status("connected"));
}

TEST_F(BridgeClientTest, AServerThatClosesTheConnectionGetsANewOne) {
    FakeBridgeServer server;
    bridge_on(server.port());
    ASSERT_TRUE(server.wait_for_text(kHello));
    server.close_socket();
    ASSERT_TRUE(server.wait_for_upgrades(2));
    EXPECT_TRUE(server.wait_for_text(kHello));
    EXPECT_TRUE(wait_for_status("connected"));
}

TEST_F(BridgeClientTest, AServerOfAnotherUserGetsNoUpgrade) {
    if (!OtherUserListener::available()) GTEST_SKIP() << "only root can start a server as another user";
    OtherUserListener other;
    ASSERT_NE(other.port(), 0);
    bridge_on(other.port());
    // Each attempt ends at the TCP connection: not one byte of an upgrade request goes out.
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(other.next_connection(), std::optional<size_t>(0));
    EXPECT_EQ(status(), "disconnected");
    const std::string line = "the program listening on port " + std::to_string(other.port()) + " belongs to another user";
    const auto lines = recent_log_lines(kKeptLogLines);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(line) != std::string::npos; }),
              1)
        << "one line for a run of refusals";
}

}  // namespace
}  // namespace velmora
