#pragma once
// The account cloud in small, on 127.0.0.1 and its own thread inside the test binary: scripted
// HTTP replies by method and path, and the device socket at /api/agent, optionally over TLS with
// a test authority. Every request, every upgrade and every frame each socket receives is recorded
// ("text:<message>", "binary", "ping:<payload>", "pong:<payload>", "close"), and the test can
// talk on the newest socket, close it, cut it or let it fall silent.
//
//   FakeCloud cloud;
//   cloud.route_always("GET", "/api/device-links/tok", FakeReply::json(200, {{"status", "pending"}}));
//   ... settings.cloud.baseUrl = cloud.url() ...
//   ASSERT_TRUE(cloud.wait_for_text("\"type\":\"hello\""));
//   cloud.send(R"({"type":"ping"})");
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

class FakeCloud {
public:
    enum class Transport { plain, tls };
    // `address` is where it listens: another loopback address (127.0.0.2) stands for a cloud that
    // is not on this computer.
    explicit FakeCloud(Transport transport = Transport::plain, std::string address = "127.0.0.1");
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    uint16_t port() const;
    // "http://<address>:<port>", or "https://localhost:<port>" (the certificate's name) with TLS.
    std::string url() const;
    // With TLS: a PEM file of the authority that signed the certificate; empty otherwise.
    std::string ca_file() const;
    // The session the program stores once it is linked to this cloud as `device_id`, valid
    // until 2100.
    Json stored_session(const std::string& device_id) const {
        return Json{{"baseUrl", url()},
                    {"deviceId", device_id},
                    {"accessToken", "e2e-access"},
                    {"refreshToken", "e2e-refresh"},
                    {"expiresAt", 4102444800000}};
    }

    // Replies by method and path (the target without its query). A request takes the first reply
    // queued for its route, else the responder's answer, else its route's standing reply, else
    // a 404 with a JSON body.
    void route(std::string method, std::string path, FakeReply reply);
    void route_always(std::string method, std::string path, FakeReply reply);
    // Called on the server's thread; none passes the request on.
    void respond(std::function<std::optional<FakeReply>(const CapturedRequest&)> responder);
    // Every HTTP request but the socket's upgrades, in order.
    std::vector<CapturedRequest> requests() const;
    bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The device socket: "GET /api/agent" with an upgrade. The subprotocol "avm.v1" is accepted
    // when the client offers it. Refused upgrades are answered with `status`; 0 accepts again.
    void refuse_upgrades(int status);
    // From now on every socket is cut as soon as its upgrade is accepted, as by a cloud that is
    // broken just past its front door; false accepts and keeps them again.
    void drop_on_accept(bool drop);
    std::vector<CapturedRequest> upgrades() const;
    size_t connection_count() const;  // sockets accepted so far
    bool wait_for_connections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // What the newest socket, or socket i in order of acceptance, has received.
    std::vector<std::string> received() const;
    std::vector<std::string> received_on(size_t i) const;
    bool wait_for_received(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The first text message of the newest socket that matches (or holds `part`); none when none
    // came in time.
    std::optional<std::string> wait_for_text(std::function<bool(std::string_view)> match,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::optional<std::string> wait_for_text(std::string_view part,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Until the newest socket has ended (either side closed it, or it broke).
    bool wait_for_end(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // On the newest socket, in the order called.
    void send(std::string text);
    void close_socket();  // a close frame, then the close handshake
    void cut_socket();    // the TCP connection dropped, without a close frame
    // From now on the newest socket reads nothing, so pings go unanswered, and sends nothing; it
    // stays open, as with a peer that has hung.
    void fall_silent();
    // The newest socket reads no message past the one it is reading, until resumed: what the
    // program sends piles up in the connection, as with a cloud that has stopped taking it in.
    void pause_reading();
    void resume_reading();
    // A text longer than this is recorded as its first and last `n / 2` characters around
    // "…[<size> bytes]…", so that large replies need not be kept whole.
    void record_texts_up_to(size_t n);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
