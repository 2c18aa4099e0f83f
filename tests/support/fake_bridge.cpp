#include "support/fake_bridge.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/fake_http_wire.hpp"

namespace velmora::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One upgraded socket. Everything but `received`, `texts` and `ended` is touched only on the
// server's thread.
struct Socket {
    enum class Action { text, close };
    explicit Socket(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}

    std::deque<std::pair<Action, std::string>> actions;
    asio::steady_timer wake;  // cancelled when an action is queued or the socket ends
    bool finished = false;    // the reading has ended

    Clock::time_point upgraded_at;                                    // under Impl::mutex
    std::vector<std::string> received;                                // under Impl::mutex
    std::vector<std::pair<std::string, Clock::time_point>> texts;     // under Impl::mutex
    bool ended = false;                                               // under Impl::mutex
};

}  // namespace

struct FakeBridgeServer::Impl {
    explicit Impl(uint16_t port) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {}

    // Before the rest, so it goes after them: the sockets and timers below belong to it.
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    size_t accepted = 0;
    std::vector<CapturedRequest> upgraded;
    std::vector<std::shared_ptr<Socket>> sockets;

    template <class F>
    void locked(F&& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
    std::shared_ptr<Socket> newest() const { return sockets.empty() ? nullptr : sockets.back(); }

    void act(Socket::Action action, std::string text = {}) {
        asio::post(io, [this, action, text = std::move(text)]() mutable {
            std::shared_ptr<Socket> s;
            {
                std::lock_guard lock(mutex);
                s = newest();
            }
            if (!s) return;
            s->actions.emplace_back(action, std::move(text));
            s->wake.cancel();
        });
    }

    asio::awaitable<void> write_loop(std::shared_ptr<Socket> s, std::shared_ptr<websocket::stream<beast::tcp_stream>> ws) {
        for (;;) {
            while (!s->actions.empty()) {
                auto [action, text] = std::move(s->actions.front());
                s->actions.pop_front();
                ErrorCode ec;
                if (action == Socket::Action::text) {
                    ws->text(true);
                    std::tie(ec, std::ignore) = co_await ws->async_write(asio::buffer(text), kTuple);
                } else {
                    std::tie(ec) = co_await ws->async_close(websocket::close_code::normal, kTuple);
                }
                if (ec) co_return;
            }
            if (s->finished) co_return;
            s->wake.expires_at(asio::steady_timer::time_point::max());
            co_await s->wake.async_wait(kTuple);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        auto [read_ec, n] = co_await http::async_read(ws->next_layer(), buffer, req, kTuple);
        if (read_ec || !websocket::is_upgrade(req)) co_return;
        locked([&] { upgraded.push_back(capture_request(req)); });

        auto s = std::make_shared<Socket>(io);
        ws->control_callback([this, s](websocket::frame_type kind, beast::string_view payload) {
            std::string entry = kind == websocket::frame_type::ping   ? "ping:" + std::string(payload)
                                : kind == websocket::frame_type::pong ? "pong:" + std::string(payload)
                                                                      : std::string("close");
            locked([&] { s->received.push_back(std::move(entry)); });
        });
        // Taken before the answer goes out: the client cannot have seen its socket open earlier,
        // whatever keeps this side from running once the answer is written.
        const auto answering_at = Clock::now();
        auto [accept_ec] = co_await ws->async_accept(req, kTuple);
        if (accept_ec) co_return;
        locked([&] {
            s->upgraded_at = answering_at;
            sockets.push_back(s);
        });
        asio::co_spawn(io, write_loop(s, ws), asio::detached);
        for (;;) {
            beast::flat_buffer message;
            auto [ec, size] = co_await ws->async_read(message, kTuple);
            if (ec) break;
            const auto at = Clock::now();
            if (ws->got_text()) {
                std::string text = beast::buffers_to_string(message.data());
                locked([&] {
                    s->received.push_back("text:" + text);
                    s->texts.emplace_back(std::move(text), at);
                });
            } else {
                locked([&] { s->received.push_back("binary"); });
            }
        }
        s->finished = true;
        s->wake.cancel();
        locked([&] { s->ended = true; });
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec) co_return;
            locked([&] { ++accepted; });
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

FakeBridgeServer::FakeBridgeServer(uint16_t port) : impl_(std::make_unique<Impl>(port)) {
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeBridgeServer::~FakeBridgeServer() {
    impl_->io.stop();
    impl_->thread.join();
    impl_->sockets.clear();
    ErrorCode ignored;
    impl_->acceptor.close(ignored);
    impl_.reset();
}

uint16_t FakeBridgeServer::port() const { return impl_->acceptor.local_endpoint().port(); }

size_t FakeBridgeServer::accepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

bool FakeBridgeServer::wait_for_accepted(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->accepted >= n; });
}

std::vector<CapturedRequest> FakeBridgeServer::upgrades() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->upgraded;
}

bool FakeBridgeServer::wait_for_upgrades(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->sockets.size() >= n; });
}

std::vector<std::string> FakeBridgeServer::received() const {
    std::lock_guard lock(impl_->mutex);
    auto s = impl_->newest();
    return s ? s->received : std::vector<std::string>{};
}

std::chrono::steady_clock::time_point FakeBridgeServer::upgraded_at() const {
    std::lock_guard lock(impl_->mutex);
    auto s = impl_->newest();
    return s ? s->upgraded_at : Clock::time_point{};
}

std::optional<FakeBridgeServer::Text> FakeBridgeServer::wait_for_text(std::function<bool(std::string_view)> match,
                                                                      std::chrono::milliseconds timeout) const {
    std::optional<Text> found;
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, timeout, [&] {
        auto s = impl_->newest();
        if (!s) return false;
        for (const auto& [text, at] : s->texts) {
            if (match(text)) {
                found = Text{text, at};
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<FakeBridgeServer::Text> FakeBridgeServer::wait_for_text(std::string_view part,
                                                                      std::chrono::milliseconds timeout) const {
    return wait_for_text(
        [part = std::string(part)](std::string_view text) { return text.find(part) != std::string_view::npos; }, timeout);
}

bool FakeBridgeServer::wait_for_end(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        auto s = impl_->newest();
        return s && s->ended;
    });
}

bool FakeBridgeServer::ended() const {
    std::lock_guard lock(impl_->mutex);
    auto s = impl_->newest();
    return s && s->ended;
}

void FakeBridgeServer::send(std::string text) { impl_->act(Socket::Action::text, std::move(text)); }
void FakeBridgeServer::close_socket() { impl_->act(Socket::Action::close); }

}  // namespace velmora::testing
