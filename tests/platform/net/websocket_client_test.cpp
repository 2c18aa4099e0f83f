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
             {"ws://127.0.0.1:9000/p", "0 127.0.0.1 9000 /p"},  // test builds only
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

TEST(WebSocketAddress, TheMessageNeverShowsTheAddress) {
    auto a = parse_websocket_address("wss://example.com:99999/?key=secret-key");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace velmora
