#include "support/fixture_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FixtureServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, Page, std::less<>> pages;
    std::vector<std::string> served;

    http::response<http::string_body> answer(const http::request<http::string_body>& req) {
        const std::string target(req.target());
        const std::string path = target.substr(0, target.find('?'));
        http::response<http::string_body> res;
        res.version(req.version());
        res.keep_alive(req.keep_alive());
        res.set(http::field::cache_control, "no-store");
        std::lock_guard lock(mutex);
        served.push_back(target);
        auto it = pages.find(path);
        if (it == pages.end()) {
            res.result(http::status::not_found);
            res.set(http::field::content_type, "text/plain");
            res.body() = "not found";
        } else {
            res.result(http::status::ok);
            res.set(http::field::content_type, it->second.content_type);
            res.body() = it->second.body;
        }
        res.prepare_payload();
        return res;
    }

    asio::awaitable<void> session(tcp::socket socket) {
        beast::flat_buffer buffer;
        try {
            for (;;) {
                http::request<http::string_body> req;
                co_await http::async_read(socket, buffer, req, asio::use_awaitable);
                auto res = answer(req);
                co_await http::async_write(socket, res, asio::use_awaitable);
                if (!res.keep_alive()) break;
            }
        } catch (const std::exception&) {
            // The browser closed the connection.
        }
        beast::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

FixtureServer::FixtureServer() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FixtureServer::~FixtureServer() {
    impl_->io.stop();
    impl_->thread.join();
}

void FixtureServer::add(std::string path, std::string body, std::string content_type) {
    std::lock_guard lock(impl_->mutex);
    impl_->pages[std::move(path)] = Page{std::move(body), std::move(content_type)};
}

std::string FixtureServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> FixtureServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->served;
}

}  // namespace velmora::testing
