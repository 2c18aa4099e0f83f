// WebSocket addresses as the client reads them, and what a caller that gives up on an operation
// leaves behind. Connecting, TLS and the messages are exercised against a fake server in
// tests/providers/live/avatar_live_test.cpp and tests/cloud/device_connection_test.cpp.
#include "platform/net/websocket_client.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "support/fake_live_server.hpp"
#include "support/run_task.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(WebSocketAddress, AddressesAreSplitIntoHostPortAndTarget) {
    struct Case {
        const char* url;
        const char* want;  // "tls host port target", or "invalid"
    };
    for (auto [url, want] : std::initializer_list<Case>{
             {"wss://example.com/ws/a.b?x=1", "1 example.com 443 /ws/a.b?x=1"},
             {"wss://example.com", "1 example.com 443 /"},
             {"wss://example.com?k=v", "1 example.com 443 /?k=v"},
             {"wss://example.com:8443/p#frag", "1 example.com 8443 /p"},
             {"https://example.com/ws", "invalid"},
             {"wss://", "invalid"},
             {"wss://user@example.com/", "invalid"},
             {"wss://example.com:0/", "invalid"},
             {"wss://example.com:70000/", "invalid"},
             {"wss://example.com:/", "invalid"},
             {"wss://exa mple.com/", "invalid"},
             {"wss://example.com/a\r\nb", "invalid"},
         }) {
        auto a = parse_websocket_address(url);
        const std::string got = a ? std::to_string(a->tls) + " " + a->host + " " + a->port + " " + a->target : "invalid";
        EXPECT_EQ(got, want) << url;
    }
}

TEST(WebSocketAddress, PlainAddressesGoOnlyToThisComputerOutsideTestBuilds) {
#ifdef VELMORA_TEST_HOOK
    constexpr bool kTestBuild = true;
#else
    constexpr bool kTestBuild = false;
#endif
    struct Case {
        const char* url;
        const char* want;  // "tls host port target" where plain addresses are allowed
        bool loopback;     // allowed in every build
    };
    for (auto [url, want, loopback] : std::initializer_list<Case>{
             {"ws://127.0.0.1:9000/p", "0 127.0.0.1 9000 /p", true},
             {"ws://127.4.5.6/p", "0 127.4.5.6 80 /p", true},
             {"ws://localhost:8080", "0 localhost 8080 /", true},
             {"ws://LocalHost/x", "0 LocalHost 80 /x", true},
             {"ws://cloud.example.com/ws", "0 cloud.example.com 80 /ws", false},
             {"ws://192.168.0.10:9000/", "0 192.168.0.10 9000 /", false},
             {"ws://localhost.example.com/", "0 localhost.example.com 80 /", false},
             {"ws://127.0.0.1.example.com/", "0 127.0.0.1.example.com 80 /", false},
             // Short and octal forms that some resolvers read as other addresses.
             {"ws://127.1/", "0 127.1 80 /", false},
             {"ws://0127.0.0.1/", "0 0127.0.0.1 80 /", false},
             {"ws://127.0.0.01/", "0 127.0.0.01 80 /", false},
             {"ws://127.0.0.256/", "0 127.0.0.256 80 /", false},
             {"ws://128.0.0.1/", "0 128.0.0.1 80 /", false},
         }) {
        auto a = parse_websocket_address(url);
        const std::string got = a ? std::to_string(a->tls) + " " + a->host + " " + a->port + " " + a->target : "invalid";
        EXPECT_EQ(got, loopback || kTestBuild ? want : "invalid") << url;
        const std::string host = std::string(want).substr(2, std::string(want).find(' ', 2) - 2);
        EXPECT_EQ(websocket_host_is_loopback(host), loopback) << host;
    }
}

TEST(WebSocketAddress, TheMessageNeverShowsTheAddress) {
    auto a = parse_websocket_address("wss://example.com:99999/?key=secret-key");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().find("secret"), std::string::npos);
}

// An operation raced against a timer, as a task does that stops waiting for it: 0 when the
// operation won, 1 when the timer did.
Task<int> read_or_give_up(std::shared_ptr<WebSocketConnection> conn, std::chrono::steady_clock::duration after) {
    auto outcome = co_await (conn->read() || sleep_for(after));
    co_return static_cast<int>(outcome.index());
}
Task<int> send_or_give_up(std::shared_ptr<WebSocketConnection> conn, std::chrono::steady_clock::duration after) {
    auto outcome = co_await (conn->send_text("x") || sleep_for(after));
    co_return static_cast<int>(outcome.index());
}

TEST(WebSocketConnection, AnOperationItsCallerGivesUpOnEndsTheConnectionAndLeavesNothingBehind) {
    Runtime runtime{4};
    testing::FakeLiveServer server;
    server.setup_reply({});
    auto connect = [&] {
        auto address = parse_websocket_address(server.url());
        return testing::run_task(runtime, connect_websocket(runtime.executor(), *address, WebSocketOptions{}));
    };
    auto conn = connect();
    ASSERT_TRUE(conn);
    // Nothing comes: the timer wins and the read given up on ends the connection.
    EXPECT_EQ(testing::run_task(runtime, read_or_give_up(*conn, 50ms)), 1);
    EXPECT_TRUE(server.wait_for_end());
    EXPECT_NE(testing::run_task(runtime, (*conn)->read()).kind, WebSocketMessage::Kind::text);

    // Given up on at every moment around its end, a write that has just finished included.
    for (int i = 0; i < 300; ++i) {
        auto c = connect();
        ASSERT_TRUE(c);
        testing::run_task(runtime, send_or_give_up(*c, std::chrono::microseconds(i % 60)));
    }
}

}  // namespace
}  // namespace velmora
