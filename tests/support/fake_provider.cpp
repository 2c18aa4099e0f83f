#include "support/fake_provider.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

namespace velmora::testing {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

bool has_header(const HttpHeaders& headers, std::string_view name) { return find_header(headers, name).has_value(); }

std::string head_text(const FakeReply& r, bool chunked) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, http_reason_phrase(r.status));
    for (const auto& h : r.headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
    if (chunked) out += "transfer-encoding: chunked\r\n";
    else out += fmt::format("content-length: {}\r\n", r.body.size());
    out += "\r\n";
    return out;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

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

struct FakeProvider::Impl {
    std::string address;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    uint16_t port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::deque<FakeReply> queue;
    FakeReply standing = FakeReply::text(404, "no reply scripted");
    std::function<FakeReply(const CapturedRequest&)> responder;
    std::vector<CapturedRequest> captured;
    size_t abandoned = 0;
    std::set<std::shared_ptr<tcp::socket>> sockets;  // io thread only

    FakeReply take(CapturedRequest req) {
        std::function<FakeReply(const CapturedRequest&)> answer;
        {
            std::lock_guard lock(mutex);
            captured.push_back(req);
            arrived.notify_all();
            if (!queue.empty()) {
                FakeReply r = std::move(queue.front());
                queue.pop_front();
                return r;
            }
            if (!responder) return standing;
            answer = responder;
        }
        // Outside the lock: a responder may look at what came before.
        return answer(req);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(io);
            co_await acceptor.async_accept(*socket, asio::use_awaitable);
            sockets.insert(socket);
            asio::co_spawn(io, serve(socket), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
        try {
            boost::beast::flat_buffer buffer;
            for (;;) {
                http::request_parser<http::string_body> parser;
                parser.body_limit(size_t{256} << 20);
                co_await http::async_read(*socket, buffer, parser, asio::use_awaitable);
                auto& msg = parser.get();
                CapturedRequest req;
                req.method = std::string(msg.method_string());
                req.target = std::string(msg.target());
                for (const auto& field : msg) req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
                req.body = msg.body();
                const bool keep_alive = msg.keep_alive();
                FakeReply reply = take(std::move(req));
                if (reply.hang) {
                    // Nothing more comes from a client that waits for its answer; the read ends
                    // when it closes the connection.
                    char byte;
                    boost::system::error_code ec;
                    while (!ec) co_await socket->async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
                    std::lock_guard lock(mutex);
                    ++abandoned;
                    arrived.notify_all();
                    break;
                }
                co_await pause(reply.delay_headers);
                const bool chunked = !reply.chunks.empty() || reply.cut || reply.generate;
                if (!chunked) {
                    std::string out = head_text(reply, false) + reply.body;
                    co_await asio::async_write(*socket, asio::buffer(out), asio::use_awaitable);
                } else {
                    const std::string head = head_text(reply, true);
                    co_await asio::async_write(*socket, asio::buffer(head), asio::use_awaitable);
                    for (const auto& chunk : reply.chunks) {
                        co_await pause(chunk.delay);
                        if (chunk.bytes.empty()) continue;  // an empty chunk would end the body
                        std::string out = fmt::format("{:x}\r\n", chunk.bytes.size()) + chunk.bytes + "\r\n";
                        co_await asio::async_write(*socket, asio::buffer(out), asio::use_awaitable);
                    }
                    while (reply.generate) {
                        std::optional<std::string> piece = reply.generate();
                        if (!piece) break;
                        if (piece->empty()) continue;
                        std::string out = fmt::format("{:x}\r\n", piece->size()) + *piece + "\r\n";
                        co_await asio::async_write(*socket, asio::buffer(out), asio::use_awaitable);
                    }
                    if (reply.cut) break;
                    co_await asio::async_write(*socket, asio::buffer(std::string_view("0\r\n\r\n")),
                                               asio::use_awaitable);
                }
                if (!keep_alive) break;
            }
        } catch (const std::exception&) {
            // The client went away; nothing to report.
        }
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
        sockets.erase(socket);
    }
};

FakeProvider::FakeProvider(std::string address) : impl_(std::make_unique<Impl>()) {
    impl_->address = std::move(address);
    tcp::endpoint endpoint(asio::ip::make_address(impl_->address), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeProvider::~FakeProvider() {
    impl_->io.stop();
    impl_->thread.join();
    // Pending connection coroutines (hung replies among them) are destroyed with the context.
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& s : impl_->sockets) s->close(ignored);
    impl_.reset();
}

uint16_t FakeProvider::port() const { return impl_->port; }

std::string FakeProvider::url(std::string_view path) const {
    // An IPv6 address goes in brackets.
    const std::string host =
        impl_->address.find(':') != std::string::npos ? "[" + impl_->address + "]" : impl_->address;
    return fmt::format("http://{}:{}{}", host, impl_->port, path);
}

void FakeProvider::reply(FakeReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back(std::move(reply));
}

void FakeProvider::always(FakeReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->standing = std::move(reply);
}

void FakeProvider::respond(std::function<FakeReply(const CapturedRequest&)> responder) {
    std::lock_guard lock(impl_->mutex);
    impl_->responder = std::move(responder);
}

std::vector<CapturedRequest> FakeProvider::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->captured;
}

size_t FakeProvider::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->captured.size();
}

bool FakeProvider::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->captured.size() >= n; });
}

size_t FakeProvider::abandoned_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->abandoned;
}

bool FakeProvider::wait_for_abandoned(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->abandoned >= n; });
}

uint16_t unused_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    acceptor.close();
    return port;
}

}  // namespace velmora::testing
