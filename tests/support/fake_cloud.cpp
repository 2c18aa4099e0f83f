#include "support/fake_cloud.hpp"

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "cloud/device_messages.hpp"
#include "support/fake_http_wire.hpp"
#include "support/fake_live_server.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace velmora::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kSocketPath = "/api/agent";
constexpr const char* kSubprotocol = "avm.v1";
// The certificate's name: a host name, as the client checks names, not addresses.
constexpr const char* kTlsHost = "localhost";

using Route = std::pair<std::string, std::string>;  // method, path

// Whether a Sec-WebSocket-Protocol list offers the subprotocol.
bool offers_subprotocol(std::string_view list) {
    for (size_t start = 0; start <= list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        if (trim_unicode(list.substr(start, comma - start)) == kSubprotocol) return true;
        start = comma + 1;
    }
    return false;
}

template <class Stream>
void drop_connection(websocket::stream<Stream>& ws) {
    ErrorCode ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// One device socket. Everything but `received` and `ended` is touched only on the server's thread.
struct Socket {
    enum class Action { text, close, cut, silence };
    explicit Socket(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}

    std::deque<std::pair<Action, std::string>> actions;
    asio::steady_timer wake;  // cancelled when an action is queued or the socket ends
    bool finished = false;    // the reading has ended
    bool silent = false;
    bool paused = false;       // no further message is read until resumed
    asio::steady_timer resume{wake.get_executor(), asio::steady_timer::time_point::max()};
    std::shared_ptr<void> keep;  // a silent socket's stream, held open until the server goes

    std::vector<std::string> received;  // under Impl::mutex
    bool ended = false;                 // under Impl::mutex
};

}  // namespace

struct FakeCloud::Impl {
    std::unique_ptr<ssl::context> tls;  // before the context: its streams refer to it
    // Before the rest, so it goes after them: the sockets and timers below belong to it, and the
    // connections' coroutines, with their streams, go with it.
    asio::io_context io;
    const std::string address;
    tcp::acceptor acceptor;

    explicit Impl(std::string bind) : address(std::move(bind)), acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0)) {}
    TempDir folder;
    std::string ca_path;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<Route, std::deque<FakeReply>> once;
    std::map<Route, FakeReply> standing;
    std::function<std::optional<FakeReply>(const CapturedRequest&)> responder;
    std::vector<CapturedRequest> captured;
    std::vector<CapturedRequest> upgraded;
    int refuse_status = 0;
    bool drop_accepted = false;
    size_t record_limit = SIZE_MAX;
    std::vector<std::shared_ptr<Socket>> sockets;

    std::string recorded_text(std::string text) const {
        if (text.size() <= record_limit) return "text:" + text;
        const size_t half = record_limit / 2;
        return fmt::format("text:{}…[{} bytes]…{}", text.substr(0, half), text.size(), text.substr(text.size() - half));
    }

    template <class F>
    void locked(F&& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
    std::shared_ptr<Socket> newest() const { return sockets.empty() ? nullptr : sockets.back(); }

    FakeReply take(const CapturedRequest& req) {
        const Route route{req.method, req.path()};
        decltype(responder) answer;
        {
            std::lock_guard lock(mutex);
            captured.push_back(req);
            changed.notify_all();
            if (auto it = once.find(route); it != once.end() && !it->second.empty()) {
                FakeReply r = std::move(it->second.front());
                it->second.pop_front();
                return r;
            }
            answer = responder;
        }
        // Outside the lock: a responder may look at what came before.
        if (answer)
            if (auto r = answer(req)) return std::move(*r);
        std::lock_guard lock(mutex);
        if (auto it = standing.find(route); it != standing.end()) return it->second;
        return FakeReply::json(404, Json{{"error", "not_found"}});
    }

    // Runs an action on the newest socket, on the server's thread.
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

    template <class Stream>
    asio::awaitable<void> write_loop(std::shared_ptr<Socket> s, std::shared_ptr<websocket::stream<Stream>> ws) {
        for (;;) {
            while (!s->actions.empty()) {
                auto [action, text] = std::move(s->actions.front());
                s->actions.pop_front();
                ErrorCode ec;
                switch (action) {
                case Socket::Action::text:
                    ws->text(true);
                    std::tie(ec, std::ignore) = co_await ws->async_write(asio::buffer(text), kTuple);
                    break;
                case Socket::Action::close:
                    std::tie(ec) = co_await ws->async_close(websocket::close_code::normal, kTuple);
                    break;
                case Socket::Action::cut:
                    drop_connection(*ws);
                    co_return;
                case Socket::Action::silence:
                    // Ends the waiting read without a word to the client; the stream is kept so
                    // the connection stays open.
                    s->silent = true;
                    s->keep = ws;
                    beast::get_lowest_layer(*ws).cancel();
                    co_return;
                }
                if (ec) co_return;
            }
            if (s->finished) co_return;
            s->wake.expires_at(asio::steady_timer::time_point::max());
            co_await s->wake.async_wait(kTuple);
        }
    }

    template <class Stream>
    asio::awaitable<void> serve_socket(std::shared_ptr<websocket::stream<Stream>> ws,
                                       http::request<http::string_body> req) {
        auto s = std::make_shared<Socket>(io);
        const auto offered = req.find(http::field::sec_websocket_protocol);
        const bool subprotocol = offered != req.end() && offers_subprotocol(offered->value());
        ws->set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
            if (subprotocol) res.set(http::field::sec_websocket_protocol, kSubprotocol);
        }));
        ws->control_callback([this, s](websocket::frame_type kind, beast::string_view payload) {
            const char* name = kind == websocket::frame_type::ping ? "ping:" : kind == websocket::frame_type::pong ? "pong:" : "close";
            std::string entry = kind == websocket::frame_type::close ? std::string(name) : name + std::string(payload);
            locked([&] { s->received.push_back(std::move(entry)); });
        });
        // As large as the program's own frames may be.
        ws->read_message_max(kDeviceFrameLimit);
        auto [accept_ec] = co_await ws->async_accept(req, kTuple);
        if (accept_ec) co_return;
        bool drop = false;
        locked([&] {
            sockets.push_back(s);
            drop = drop_accepted;
        });
        if (drop) {
            drop_connection(*ws);
            locked([&] { s->ended = true; });
            co_return;
        }
        asio::co_spawn(io, write_loop<Stream>(s, ws), asio::detached);
        for (;;) {
            while (s->paused) {
                s->resume.expires_at(asio::steady_timer::time_point::max());
                co_await s->resume.async_wait(kTuple);
            }
            beast::flat_buffer message;
            auto [ec, n] = co_await ws->async_read(message, kTuple);
            if (ec) break;
            std::string entry;
            if (ws->got_text()) {
                std::string text = beast::buffers_to_string(message.data());
                message = beast::flat_buffer();
                std::lock_guard lock(mutex);
                entry = recorded_text(std::move(text));
            } else {
                entry = "binary";
            }
            locked([&] { s->received.push_back(std::move(entry)); });
        }
        if (s->silent) co_return;  // not ended: only this side stopped listening
        s->finished = true;
        s->wake.cancel();
        locked([&] { s->ended = true; });
    }

    // HTTP requests one after another on one connection, until one of them asks for the socket.
    template <class Stream>
    asio::awaitable<void> serve(std::shared_ptr<websocket::stream<Stream>> ws) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(size_t{64} << 20);
            auto [read_ec, n] = co_await http::async_read(ws->next_layer(), buffer, parser, kTuple);
            if (read_ec) break;
            http::request<http::string_body> req = parser.release();
            CapturedRequest captured_req = capture_request(req);
            if (websocket::is_upgrade(req) && req.method() == http::verb::get && captured_req.path() == kSocketPath) {
                int refuse = 0;
                locked([&] {
                    upgraded.push_back(captured_req);
                    refuse = refuse_status;
                });
                if (refuse == 0) {
                    co_await serve_socket(ws, std::move(req));
                    co_return;
                }
                FakeReply refusal = FakeReply::json(refuse, Json{{"error", "refused"}});
                refusal.headers.push_back({"connection", "close"});
                try {
                    co_await write_fake_reply(ws->next_layer(), refusal);
                } catch (const std::exception&) {
                }
                break;
            }
            FakeReply reply = take(captured_req);
            if (reply.hang) {
                co_await wait_for_client_close(ws->next_layer());
                break;
            }
            bool keep_open = false;
            try {
                keep_open = co_await write_fake_reply(ws->next_layer(), reply);
            } catch (const std::exception&) {
                break;  // the client went away
            }
            if (!keep_open || !req.keep_alive()) break;
        }
        drop_connection(*ws);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec) co_return;
            if (tls) {
                using TlsStream = beast::ssl_stream<beast::tcp_stream>;
                auto ws = std::make_shared<websocket::stream<TlsStream>>(std::move(socket), *tls);
                asio::co_spawn(io, handshake_then_serve(std::move(ws)), asio::detached);
            } else {
                auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
                asio::co_spawn(io, serve(std::move(ws)), asio::detached);
            }
        }
    }

    asio::awaitable<void> handshake_then_serve(std::shared_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws) {
        auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, kTuple);
        if (ec) co_return;  // the client refused the certificate
        co_await serve(std::move(ws));
    }
};

FakeCloud::FakeCloud(Transport transport, std::string address) : impl_(std::make_unique<Impl>(std::move(address))) {
    if (transport == Transport::tls) {
        const TestCertificate cert = make_test_certificate(kTlsHost);
        impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(cert.cert_pem));
        impl_->tls->use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
        impl_->ca_path = (impl_->folder / "cloud-ca.pem").string();
        std::ofstream(impl_->ca_path) << cert.cert_pem;
    }
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeCloud::~FakeCloud() {
    impl_->io.stop();
    impl_->thread.join();
    // A silent socket's stream holds its control callback, which holds the socket.
    for (auto& s : impl_->sockets) s->keep.reset();
    impl_->sockets.clear();
    ErrorCode ignored;
    impl_->acceptor.close(ignored);
    impl_.reset();
}

uint16_t FakeCloud::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeCloud::url() const {
    return impl_->tls ? fmt::format("https://{}:{}", kTlsHost, port()) : fmt::format("http://{}:{}", impl_->address, port());
}

std::string FakeCloud::ca_file() const { return impl_->ca_path; }

void FakeCloud::route(std::string method, std::string path, FakeReply reply) {
    impl_->locked([&] { impl_->once[{std::move(method), std::move(path)}].push_back(std::move(reply)); });
}

void FakeCloud::route_always(std::string method, std::string path, FakeReply reply) {
    impl_->locked([&] { impl_->standing[{std::move(method), std::move(path)}] = std::move(reply); });
}

void FakeCloud::respond(std::function<std::optional<FakeReply>(const CapturedRequest&)> responder) {
    impl_->locked([&] { impl_->responder = std::move(responder); });
}

std::vector<CapturedRequest> FakeCloud::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->captured;
}

bool FakeCloud::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->captured.size() >= n; });
}

void FakeCloud::refuse_upgrades(int status) {
    impl_->locked([&] { impl_->refuse_status = status; });
}

void FakeCloud::drop_on_accept(bool drop) {
    impl_->locked([&] { impl_->drop_accepted = drop; });
}

void FakeCloud::record_texts_up_to(size_t n) {
    impl_->locked([&] { impl_->record_limit = n; });
}

void FakeCloud::pause_reading() {
    std::promise<void> done;
    asio::post(impl_->io, [this, &done] {
        std::shared_ptr<Socket> s;
        {
            std::lock_guard lock(impl_->mutex);
            s = impl_->newest();
        }
        if (s) s->paused = true;
        done.set_value();
    });
    done.get_future().wait();
}

void FakeCloud::resume_reading() {
    asio::post(impl_->io, [this] {
        std::shared_ptr<Socket> s;
        {
            std::lock_guard lock(impl_->mutex);
            s = impl_->newest();
        }
        if (!s) return;
        s->paused = false;
        s->resume.cancel();
    });
}

std::vector<CapturedRequest> FakeCloud::upgrades() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->upgraded;
}

size_t FakeCloud::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sockets.size();
}

bool FakeCloud::wait_for_connections(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->sockets.size() >= n; });
}

std::vector<std::string> FakeCloud::received() const {
    std::lock_guard lock(impl_->mutex);
    auto s = impl_->newest();
    return s ? s->received : std::vector<std::string>{};
}

std::vector<std::string> FakeCloud::received_on(size_t i) const {
    std::lock_guard lock(impl_->mutex);
    return i < impl_->sockets.size() ? impl_->sockets[i]->received : std::vector<std::string>{};
}

bool FakeCloud::wait_for_received(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        auto s = impl_->newest();
        return s && s->received.size() >= n;
    });
}

std::optional<std::string> FakeCloud::wait_for_text(std::function<bool(std::string_view)> match,
                                                    std::chrono::milliseconds timeout) const {
    std::optional<std::string> found;
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, timeout, [&] {
        auto s = impl_->newest();
        if (!s) return false;
        for (const auto& entry : s->received) {
            if (!entry.starts_with("text:")) continue;
            const std::string_view text = std::string_view(entry).substr(5);
            if (match(text)) {
                found = std::string(text);
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<std::string> FakeCloud::wait_for_text(std::string_view part, std::chrono::milliseconds timeout) const {
    return wait_for_text([part = std::string(part)](std::string_view text) { return text.find(part) != std::string_view::npos; },
                         timeout);
}

bool FakeCloud::wait_for_end(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        auto s = impl_->newest();
        return s && s->ended;
    });
}

void FakeCloud::send(std::string text) { impl_->act(Socket::Action::text, std::move(text)); }
void FakeCloud::close_socket() { impl_->act(Socket::Action::close); }
void FakeCloud::cut_socket() { impl_->act(Socket::Action::cut); }
void FakeCloud::fall_silent() { impl_->act(Socket::Action::silence); }

}  // namespace velmora::testing
