// WebSocket addresses as the client reads them. Connecting, TLS and the messages are exercised
// against a fake server in tests/providers/live/avatar_live_test.cpp.
#include "platform/net/websocket_client.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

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

}  // namespace
}  // namespace velmora
