#pragma once
// What the tests' scripted HTTP servers share: the reply a test scripts (`FakeReply`) and the
// request they record (`CapturedRequest`). Putting them on the wire is support/fake_http_wire.hpp.
#include <chrono>
#include <functional>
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
    // The target without its query.
    std::string path() const { return target.substr(0, target.find('?')); }
    // The body parsed as JSON; null when it is not JSON.
    Json json() const;
};

}  // namespace velmora::testing
