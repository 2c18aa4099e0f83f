#include "support/fake_http_reply.hpp"

#include "support/fake_http_wire.hpp"

namespace velmora::testing {

namespace {

bool has_header(const HttpHeaders& headers, std::string_view name) { return find_header(headers, name).has_value(); }

}  // namespace

FakeReply FakeReply::json(int status, const Json& body, HttpHeaders headers) {
    FakeReply r;
    r.status = status;
    r.headers = std::move(headers);
    if (!has_header(r.headers, "content-type")) r.headers.push_back({"content-type", "application/json"});
    r.body = dump_json(body);
    return r;
}

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
    FakeReply r;
    r.status = status;
    r.headers.push_back({"content-type", std::move(content_type)});
    r.body = std::move(body);
    return r;
}

FakeReply FakeReply::sse(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
    FakeReply r;
    r.headers.push_back({"content-type", "text/event-stream"});
    for (auto& p : pieces) r.chunks.push_back({gap, std::move(p)});
    return r;
}

FakeReply FakeReply::sse_data(const std::vector<Json>& payloads, std::chrono::milliseconds gap, bool done) {
    std::vector<std::string> pieces;
    for (const auto& p : payloads) pieces.push_back("data: " + dump_json(p) + "\n\n");
    if (done) pieces.push_back("data: [DONE]\n\n");
    return sse(std::move(pieces), gap);
}

Json CapturedRequest::json() const {
    auto parsed = parse_json(body);
    return parsed ? *parsed : Json();
}

CapturedRequest capture_request(const boost::beast::http::request<boost::beast::http::string_body>& message) {
    CapturedRequest req;
    req.method = std::string(message.method_string());
    req.target = std::string(message.target());
    for (const auto& field : message) req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    req.body = message.body();
    return req;
}

std::string fake_reply_head(const FakeReply& r, bool chunked) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, http_reason_phrase(r.status));
    for (const auto& h : r.headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
    if (chunked) out += "transfer-encoding: chunked\r\n";
    else out += fmt::format("content-length: {}\r\n", r.body.size());
    out += "\r\n";
    return out;
}

}  // namespace velmora::testing
