#pragma once
// A scripted HTTP server on 127.0.0.1 for provider tests, running on its own thread inside the
// test binary. Each request takes the next queued reply (or the standing one once the queue is
// empty) and is recorded, so a test can script statuses, headers and bodies, stream SSE chunks
// with pauses, hang before the headers, cut a stream half-way, and then inspect what was sent.
//
//   FakeProvider fake;
//   fake.reply(FakeReply::json(503, {{"error", {{"message", "busy"}}}}));
//   fake.reply(FakeReply::sse_data({chunk1, chunk2}));
//   ... call with base URL fake.url("/v1") ...
//   EXPECT_EQ(fake.request_count(), 2u);
//   EXPECT_EQ(fake.requests()[1].json()["stream"], true);
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_reply.hpp"
#include "support/fake_live_server.hpp"

namespace velmora::testing {

class FakeProvider {
public:
    // Listens on the given loopback address (127.0.0.1 unless a test needs another one); with a
    // certificate (make_test_certificate), it speaks https.
    explicit FakeProvider(std::string address = "127.0.0.1", std::optional<TestCertificate> tls = std::nullopt);
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    uint16_t port() const;
    // "http://<address>:<port>" (https in the TLS mode) followed by the path.
    std::string url(std::string_view path = "") const;

    // Queues a reply for the next request that has none.
    void reply(FakeReply reply);
    // The reply once the queue is empty (a 404 until set).
    void always(FakeReply reply);
    // Once the queue is empty, the reply is made from the request itself (before `always`), so a
    // test can answer by what a request asks. Called on the server's thread.
    void respond(std::function<FakeReply(const CapturedRequest&)> responder);

    std::vector<CapturedRequest> requests() const;
    size_t request_count() const;
    // Waits on the test thread until at least n requests have arrived.
    bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Hung replies whose client closed the connection: a transfer the client really abandoned.
    size_t abandoned_count() const;
    bool wait_for_abandoned(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port with nothing listening on it, for refused connections.
uint16_t unused_port();

}  // namespace velmora::testing
