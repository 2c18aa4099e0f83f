#pragma once
// A scripted WebSocket server on 127.0.0.1 in the part of Gemini Live, on its own thread inside
// the test binary. It records every upgrade request and everything each connection receives
// ("text:<message>", "binary", "ping:<payload>", "pong:<payload>", "close"), answers the first text message of a
// connection with the scripted setup reply (by default {"setupComplete":{}}), and sends whatever
// the test hands it to the newest connection. With a certificate it speaks TLS (wss).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

// A certificate (valid for one host name, and its own authority) and its key, in PEM.
struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;
};
TestCertificate make_test_certificate(const std::string& host);

struct LiveFrame {
    enum class Kind { text, binary, ping, close, long_text };
    Kind kind = Kind::text;
    std::string data;
    size_t length = 0;  // long_text only

    static LiveFrame text(std::string s) { return {Kind::text, std::move(s)}; }
    static LiveFrame binary(std::string s) { return {Kind::binary, std::move(s)}; }
    static LiveFrame ping(std::string s) { return {Kind::ping, std::move(s)}; }
    static LiveFrame close() { return {Kind::close, {}}; }
    // One text message of `bytes` bytes, written in fragments of 64 KiB and never held whole.
    static LiveFrame long_text(size_t bytes) { return {Kind::long_text, {}, bytes}; }
};

struct LiveUpgrade {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> header(const std::string& name) const;  // names without regard to case
};

inline constexpr const char* kLivePath =
    "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";

class FakeLiveServer {
public:
    explicit FakeLiveServer(std::optional<TestCertificate> tls = std::nullopt);
    ~FakeLiveServer();
    FakeLiveServer(const FakeLiveServer&) = delete;
    FakeLiveServer& operator=(const FakeLiveServer&) = delete;

    uint16_t port() const;
    // "ws://127.0.0.1:<port>" (or "wss://<host>:<port>" with TLS) and the Live path.
    std::string url(const std::string& host = "127.0.0.1") const;

    // What the next connections send after their first text message; empty: nothing.
    void setup_reply(std::vector<LiveFrame> frames);
    // The next connections stop reading once they have the setup: nothing they are sent is
    // taken any more, and pings go unanswered, as with a service that has hung.
    void hang_after_setup(bool hang);
    // Sent on the newest connection, in order.
    void send(LiveFrame frame);

    std::vector<LiveUpgrade> upgrades() const;
    // Everything the newest connection received, in order.
    std::vector<std::string> received() const;
    // Waits until the newest connection has received at least n entries.
    bool wait_for_received(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the newest connection has ended (either side closed it or it broke).
    bool wait_for_end(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::testing
