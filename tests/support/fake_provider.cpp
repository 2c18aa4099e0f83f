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
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "support/fake_http_wire.hpp"

namespace velmora::testing {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

}  // namespace

struct FakeProvider::Impl {
    std::string address;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::unique_ptr<asio::ssl::context> tls;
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
            if (tls) {
                asio::ssl::stream<tcp::socket&> stream(*socket, *tls);
                co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
                co_await exchange(stream);
            } else {
                co_await exchange(*socket);
            }
        } catch (const std::exception&) {
            // The client went away; nothing to report.
        }
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
        sockets.erase(socket);
    }

    template <class Stream>
    asio::awaitable<void> exchange(Stream& socket) {
        {
            boost::beast::flat_buffer buffer;
            for (;;) {
                http::request_parser<http::string_body> parser;
                parser.body_limit(size_t{256} << 20);
                co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
                const bool keep_alive = parser.get().keep_alive();
                FakeReply reply = take(capture_request(parser.get()));
                if (reply.hang) {
                    // Nothing more comes from a client that waits for its answer; the read ends
                    // when it closes the connection.
                    co_await wait_for_client_close(socket);
                    std::lock_guard lock(mutex);
                    ++abandoned;
                    arrived.notify_all();
                    break;
                }
                if (!co_await write_fake_reply(socket, reply)) break;
                if (!keep_alive) break;
            }
        }
    }
};

FakeProvider::FakeProvider(std::string address, std::optional<TestCertificate> tls) : impl_(std::make_unique<Impl>()) {
    impl_->address = std::move(address);
    if (tls) {
        impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
        impl_->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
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
    return fmt::format("{}://{}:{}{}", impl_->tls ? "https" : "http", host, impl_->port, path);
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
