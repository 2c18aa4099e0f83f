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

#include "platform/net/http_client.hpp"
#include "util/json.hpp"

namespace velmora::testing {

struct FakeChunk {
    std::chrono::milliseconds delay{0};  // pause before this piece is written
    std::string bytes;
};

struct FakeReply {
    int status = 200;
    HttpHeaders headers;
    // Sent whole with a content-length when `chunks` is empty.
    std::string body;
    // Otherwise each piece goes out as one HTTP chunk, after its delay.
    std::vector<FakeChunk> chunks;
    // After the chunks, pieces made as they are sent, until it gives none: a stream far larger
    // than the test wants to hold. Its pieces go out as fast as the client reads them.
    std::function<std::optional<std::string>()> generate;
    // Pause between reading the request and writing the status line.
    std::chrono::milliseconds delay_headers{0};
    // Read the request and never answer it; the connection ends when the client gives up.
    bool hang = false;
    // Close the connection after the chunks without ending the body.
    bool cut = false;

    static FakeReply json(int status, const Json& body, HttpHeaders headers = {});
    static FakeReply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    // Raw SSE pieces, each written as it stands after `gap`.
    static FakeReply sse(std::vector<std::string> pieces, std::chrono::milliseconds gap = {});
    // One "data: <json>\n\n" event per payload, then "data: [DONE]\n\n" when `done`.
    static FakeReply sse_data(const std::vector<Json>& payloads, std::chrono::milliseconds gap = {},
                              bool done = true);
    static FakeReply hang_up() {
        FakeReply r;
        r.hang = true;
        return r;
    }
};

struct CapturedRequest {
    std::string method;
    std::string target;  // path and query as sent
    HttpHeaders headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    // The body parsed as JSON; null when it is not JSON.
    Json json() const;
};

class FakeProvider {
public:
    // Listens on the given loopback address (127.0.0.1 unless a test needs another one).
    explicit FakeProvider(std::string address = "127.0.0.1");
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    uint16_t port() const;
    // "http://<address>:<port>" followed by the path.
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
