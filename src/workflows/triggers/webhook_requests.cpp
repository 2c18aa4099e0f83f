#include "workflows/triggers/webhook_requests.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "brain/brain.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"
#include "workflows/graphs/graph_store.hpp"
#include "workflows/run/run_driver.hpp"
#include "workflows/run/run_loop.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kPiece = 2048;
// Chunk extensions carry nothing a webhook reads; a longer one is an attempt to hold the parser.
constexpr size_t kMaxChunkExtension = 1024;

struct Reply {
    uint16_t status;
    std::string_view reason;
    Json body;
};

Reply error_reply(uint16_t status, std::string_view reason, const char* error) {
    Json body{{"ok", false}};
    if (error) body["error"] = error;
    return Reply{status, reason, std::move(body)};
}

// How reading a request ended.
struct Closed {};  // nothing to answer: the peer went, or the deadline or the limit closed it

struct Request {
    std::string method;
    std::string target;
    Json headers = Json::object();
};

using HeadOutcome = std::variant<Request, Reply, Closed>;

bool is_quiet_end(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
           ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
}

Task<HeadOutcome> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                            http::request_parser<http::buffer_body>& parser) {
    // The head's size is counted here, from its first byte, in 2048-byte reads; the parser then
    // takes a head that is whole.
    size_t searched = 0;
    for (;;) {
        const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (data.find("\r\n\r\n", searched) != std::string_view::npos) break;
        searched = data.size() >= 3 ? data.size() - 3 : 0;
        if (data.size() > kWebhookHeadLimit) co_return error_reply(431, "Request Header Fields Too Large", nullptr);
        auto [read_ec, got] = co_await stream.async_read_some(buffer.prepare(kPiece), asio::as_tuple(asio::use_awaitable));
        buffer.commit(got);
        if (read_ec) co_return Closed{};
    }
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        co_return error_reply(431, "Request Header Fields Too Large", nullptr);
    if (ec && is_quiet_end(ec)) co_return Closed{};
    // Beast refuses what is not HTTP (no request line, a line without ':', stray bytes): nothing
    // of such a request can be trusted, so nothing runs.
    if (ec) co_return error_reply(400, "Bad Request", nullptr);
    Request r;
    const auto& head = parser.get();
    r.method = unicode_upper(utf8_lossy(std::string_view(head.method_string().data(), head.method_string().size())));
    r.target = std::string(head.target());
    if (r.target.empty()) r.target = "/";
    for (const auto& field : head) {
        const std::string name = ascii_lower(trim_unicode(utf8_lossy(std::string_view(field.name_string().data(), field.name_string().size()))));
        // Two Hosts leave which one the caller check read to chance.
        if (name == "host" && r.headers.contains("host")) co_return error_reply(400, "Bad Request", nullptr);
        r.headers[name] =  std::string(trim_unicode(utf8_lossy(std::string_view(field.value().data(), field.value().size()))));
    }
    co_return r;
}

// How reading the body ended: the body as far as it came, at most kWebhookBodyLimit bytes; none
// when the deadline or the connection limit closed it; malformed when its framing was broken
// (a bad chunk size or extension), which nothing of the request can be trusted after.
struct BodyRead {
    std::optional<std::string> body;
    bool malformed = false;
};

bool is_broken_framing(const boost::system::error_code& ec) {
    return ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension ||
           ec == http::error::bad_transfer_encoding || ec == http::error::buffer_overflow;
}

Task<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                         http::request_parser<http::buffer_body>& parser) {
    std::string body;
    char piece[kPiece];
    while (!parser.is_done() && body.size() < kWebhookBodyLimit) {
        parser.get().body().data = piece;
        parser.get().body().size = sizeof piece;
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        body.append(piece, sizeof piece - parser.get().body().size);
        if (ec == http::error::need_buffer) continue;
        if (ec == beast::error::timeout || ec == asio::error::operation_aborted) co_return BodyRead{};
        if (is_broken_framing(ec)) co_return BodyRead{std::nullopt, true};
        if (ec) break;  // the peer stopped sending: what came is the body
    }
    if (body.size() > kWebhookBodyLimit) body.resize(kWebhookBodyLimit);
    co_return BodyRead{std::move(body)};
}

Task<void> send_reply(beast::tcp_stream& stream, const Reply& reply) {
    const std::string bytes = write_http_response(reply.status, reply.reason, reply.body);
    stream.expires_after(std::chrono::seconds(10));
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)n;
    (void)ec;
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Closing with unread bytes (a body never read) would reset the connection and could take
    // the reply with it: take what the peer still sends until it closes, for a moment at most.
    stream.expires_after(std::chrono::seconds(1));
    char sink[kPiece];
    for (size_t drained = 0; drained < kWebhookBodyLimit;) {
        auto [read_ec, got] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (read_ec) break;
        drained += got;
    }
    stream.socket().close(ignored);
}

std::string header_text(const Json& headers, std::string_view name) {
    return value_to_string_or_empty(json_member_or_null(headers, name));
}

// Who may call: a program on this computer. A page in a browser names its Origin (or its
// Sec-Fetch-Site), and a name rebound to 127.0.0.1 shows in Host.
std::optional<Reply> caller_refusal(const Request& r, uint16_t port) {
    const Json* sec_fetch = json_member(r.headers, "sec-fetch-site");
    if (json_member(r.headers, "origin") || (sec_fetch && header_text(r.headers, "sec-fetch-site") != "none"))
        return error_reply(403, "Forbidden", "origin");
    const std::string host = ascii_lower(header_text(r.headers, "host"));
    if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port))
        return error_reply(403, "Forbidden", "host");
    return std::nullopt;
}

Json parse_query(std::string_view query) {
    Json out = Json::object();
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const size_t eq = piece.find('=');
        const std::string key = percent_decode_plus(piece.substr(0, eq));
        out[key] = eq == std::string_view::npos ? std::string() : percent_decode_plus(piece.substr(eq + 1));
    }
    return out;
}

Json body_value(const std::string& bytes) {
    std::string text = utf8_lossy(bytes);
    auto parsed = parse_json(text);
    if (parsed) return std::move(*parsed);
    return Json(std::move(text));
}

Reply last_node_reply(const std::optional<Json>& record) {
    std::string status = "error";
    Json data;
    if (record) {
        status = value_to_string_or_empty(json_member_or_null(*record, "status"));
        const Json& nodes = json_member_or_null(*record, "nodes");
        if (nodes.is_array() && !nodes.empty()) {
            const Json& last = nodes.back();
            if (json_equal(json_member_or_null(last, "status"), Json("ok"))) data = json_member_or_null(last, "output");
            else data = Json{{"error", json_member_or_null(last, "error")}};
        }
    }
    const bool ok = status == "ok";
    return Reply{static_cast<uint16_t>(ok ? 200 : 500), ok ? "OK" : "Internal Server Error",
                 Json{{"ok", ok}, {"status", status}, {"data", std::move(data)}}};
}

// Keeps the connection counted among those reading until reading ends.
struct ReadingSlot {
    ReadingConnections& reading;
    uint64_t id;
    ~ReadingSlot() { reading.remove(id); }
};

// Everything after the head: the checks, the body, the run.
Task<Reply> answer(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
                   Request request, std::shared_ptr<Brain> brain, std::shared_ptr<WebhookServerShared> server,
                   std::optional<ReadingSlot>& slot, bool& closed) {
    if (auto refused = caller_refusal(request, server->port)) co_return std::move(*refused);
    const std::string_view target = request.target;
    const size_t q = target.find('?');
    const std::string path = percent_decode_plus(target.substr(0, q));
    Json query = q == std::string_view::npos ? Json::object() : parse_query(target.substr(q + 1));
    const auto found = server->routes.find(path);
    if (found == server->routes.end()) co_return error_reply(404, "Not Found", nullptr);
    const WebhookRoute& route = found->second;
    if (!route.method.empty() && route.method != request.method) co_return error_reply(405, "Method Not Allowed", "method");
    if (!route.secret.empty()) {
        const bool by_header = same_secret(header_text(request.headers, "x-webhook-secret"), route.secret);
        const bool by_query = same_secret(value_to_string_or_empty(json_member_or_null(query, "secret")), route.secret);
        if (!by_header && !by_query) co_return error_reply(401, "Unauthorized", "secret");
        // The secret opens the door and goes no further: not into run records, templates or prompts.
        request.headers.erase("x-webhook-secret");
        query.erase("secret");
    }
    auto read = co_await read_body(stream, buffer, parser);
    if (read.malformed) co_return error_reply(400, "Bad Request", nullptr);
    auto& body = read.body;
    if (!body) {
        closed = true;
        co_return Reply{0, {}, Json()};
    }
    // Read whole: the run that may follow no longer counts against the connection limit.
    slot.reset();
    stream.expires_never();
    Json input = Json::object();
    input["method"] = request.method;
    input["path"] = path;
    input["query"] = std::move(query);
    input["headers"] = std::move(request.headers);
    input["body"] = body_value(*body);

    const Json graphs = load_workflow_graphs(*brain->app.store);
    const Json* graph = graph_with_text_id(graphs, route.graph_id);
    if (!graph) co_return error_reply(404, "Not Found", "workflow");
    if (!try_begin_busy(*brain)) co_return error_reply(409, "Conflict", "busy");
    if (route.respond != "lastNode") {
        brain->tasks.spawn("webhook run", webhook_run_task(brain, server->services, *graph, route.node_id, std::move(input),
                                                           HeldBusyFlag(brain)));
        co_return Reply{202, "Accepted", Json{{"ok", true}}};
    }
    auto record = co_await run_graph(brain, server->services, "webhook", route.node_id, *graph, std::move(input),
                                     BusyFlag::held);
    co_return last_node_reply(record);
}

Task<std::optional<Reply>> serve_one(beast::tcp_stream& stream, std::shared_ptr<Brain> brain,
                                     std::shared_ptr<WebhookServerShared> server, std::optional<ReadingSlot>& slot) {
    beast::flat_buffer buffer(kWebhookHeadLimit + 2 * kPiece);
    // Outlives the parser, which holds it by reference.
    auto on_chunk_header = [](std::uint64_t, boost::beast::string_view extensions, boost::system::error_code& ec) {
        if (extensions.size() > kMaxChunkExtension) ec = http::error::bad_chunk_extension;
    };
    http::request_parser<http::buffer_body> parser;
    parser.on_chunk_header(on_chunk_header);
    parser.header_limit(static_cast<std::uint32_t>(kWebhookHeadLimit + kPiece));
    parser.body_limit(boost::none);
    stream.expires_after(server->limits.read_deadline);
    HeadOutcome head = co_await read_head(stream, buffer, parser);
    if (std::holds_alternative<Closed>(head)) co_return std::nullopt;
    if (auto* reply = std::get_if<Reply>(&head)) co_return std::move(*reply);
    bool closed = false;
    Reply reply =
        co_await answer(stream, buffer, parser, std::get<Request>(std::move(head)), brain, server, slot, closed);
    if (closed) co_return std::nullopt;
    co_return reply;
}

}  // namespace

uint64_t ReadingConnections::add(std::shared_ptr<StopSignal> close) {
    std::shared_ptr<StopSignal> evicted;
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = ++next_;
        reading_.emplace_back(id, std::move(close));
        if (reading_.size() > limit_) {
            evicted = std::move(reading_.front().second);
            reading_.pop_front();
        }
    }
    if (evicted) evicted->fire();
    return id;
}

void ReadingConnections::remove(uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(reading_, [id](const auto& entry) { return entry.first == id; });
}

Task<void> handle_webhook_conn(tcp::socket socket, std::shared_ptr<Brain> brain, std::shared_ptr<WebhookServerShared> server) {
    beast::tcp_stream stream(std::move(socket));
    auto evict = std::make_shared<StopSignal>(co_await asio::this_coro::executor);
    std::optional<ReadingSlot> slot(std::in_place, server->reading, server->reading.add(evict));
    auto raced = co_await (serve_one(stream, brain, server, slot) || evict->wait());
    slot.reset();
    if (raced.index() == 0) {
        if (auto& reply = std::get<0>(raced)) {
            co_await send_reply(stream, *reply);
            co_return;
        }
    }
    boost::system::error_code ignored;
    stream.socket().close(ignored);
}

std::string write_http_response(uint16_t status, std::string_view reason, const Json& body) {
    std::string text;
    try {
        text = dump_json(body);
    } catch (...) {
        text = "{}";
    }
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       status, reason, text.size(), text);
}

std::string percent_decode_plus(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return utf8_lossy(bytes);
}

Task<void> webhook_run_task(std::shared_ptr<Brain> brain, const GraphRunServices& services, Json graph,
                            std::string node_id, Json input, HeldBusyFlag held) {
    // From here the run's own guard frees the flag on every way out.
    held.hand_over();
    auto run = run_graph(std::move(brain), services, "webhook", std::move(node_id), std::move(graph), std::move(input),
                         BusyFlag::held);
    co_await std::move(run);
}

bool same_secret(std::string_view given, std::string_view secret) {
    unsigned char diff = given.size() == secret.size() ? 0 : 1;
    const size_t n = std::max(given.size(), secret.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
        diff |= a ^ b;
    }
    return diff == 0;
}

}  // namespace velmora
