#pragma once
// A local agent bridge in small: a WebSocket server on 127.0.0.1 and its own thread inside the
// test binary, as the program another application runs for the bridge client to reach. It
// accepts every upgrade on any path, records each TCP connection, each upgrade request and every
// frame each socket receives ("text:<message>", "binary", "ping:<payload>", "close"), and the
// test sends tool requests on the newest socket.
//
//   FakeBridgeServer server;
//   ... settings.bridgePort = server.port() ...
//   ASSERT_TRUE(server.wait_for_text("\"type\":\"hello\""));
//   server.send(R"({"type":"tool","id":7,"name":"nope"})");
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_reply.hpp"

namespace velmora::testing {

class FakeBridgeServer {
public:
    // On a port the kernel picks, or on `port` (one known to be free).
    explicit FakeBridgeServer(uint16_t port = 0);
    ~FakeBridgeServer();
    FakeBridgeServer(const FakeBridgeServer&) = delete;
    FakeBridgeServer& operator=(const FakeBridgeServer&) = delete;

    uint16_t port() const;

    // TCP connections accepted so far, upgraded or not.
    size_t accepted() const;
    bool wait_for_accepted(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The upgrade requests, in order; each one is accepted, and waited for as an open socket.
    std::vector<CapturedRequest> upgrades() const;
    bool wait_for_upgrades(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // What the newest socket has received, and when it was upgraded (taken just before the
    // upgrade's answer was written, so never after the client saw its socket open).
    std::vector<std::string> received() const;
    std::chrono::steady_clock::time_point upgraded_at() const;
    // The first text message of the newest socket that holds `part` (or matches), with the time
    // it came; none when none came in time.
    struct Text {
        std::string text;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Text> wait_for_text(std::function<bool(std::string_view)> match,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::optional<Text> wait_for_text(std::string_view part,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Until the newest socket has ended (either side closed it, or it broke).
    bool wait_for_end(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool ended() const;

    // On the newest socket, in the order called.
    void send(std::string text);
    void close_socket();  // a close frame, then the close handshake

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
