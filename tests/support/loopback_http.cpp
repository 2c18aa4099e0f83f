#include "support/loopback_http.hpp"

#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct LoopbackHttp::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::function<LoopbackReply(const std::string&)> handler;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::vector<std::thread> workers;

    // Browsers open connections ahead of need and may never send on them, so each connection
    // gets a thread of its own rather than holding up the next one.
    void serve(std::shared_ptr<tcp::socket> socket, std::atomic<size_t>& requests) {
        boost::system::error_code ec;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(*socket, buffer, req, ec);
        if (ec) return;
        ++requests;
        const LoopbackReply reply = handler(std::string(req.target()));
        http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
        for (const auto& [name, value] : reply.headers) res.set(name, value);
        res.set(http::field::connection, "close");
        res.body() = reply.body;
        res.prepare_payload();
        http::write(*socket, res, ec);
        socket->shutdown(tcp::socket::shutdown_both, ec);
    }
};

LoopbackHttp::LoopbackHttp(std::function<LoopbackReply(const std::string&)> handler)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    port_ = impl_->acceptor.local_endpoint().port();
    thread_ = std::thread([this] {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(impl_->io);
            boost::system::error_code ec;
            impl_->acceptor.accept(*socket, ec);
            if (impl_->stopping || ec) return;
            std::lock_guard lock(impl_->mutex);
            impl_->sockets.push_back(socket);
            impl_->workers.emplace_back([this, socket] { impl_->serve(socket, requests_); });
        }
    });
}

LoopbackHttp::~LoopbackHttp() {
    impl_->stopping = true;
    // Wake the blocking accept with a connection of our own.
    boost::system::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
        workers.swap(impl_->workers);
    }
    for (auto& w : workers) w.join();
}

std::string LoopbackHttp::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace velmora::testing
