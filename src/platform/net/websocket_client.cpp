#include "platform/net/websocket_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "util/text.hpp"

namespace velmora {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Always a strand (connection_strand). One over the bare io_context executor fits inside
// any_io_executor's own storage, so the copies every operation makes of it never share a heap
// block between threads.
using Strand = asio::any_io_executor;

Strand connection_strand(const asio::any_io_executor& executor) {
    if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(executor);
}
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a close message waits for the server's answer before the connection is cut.
constexpr auto kCloseGrace = std::chrono::seconds(3);
// A message is read in pieces of this size, so that a long one counts as heard while it comes.
constexpr size_t kReadPiece = 64 * 1024;
// The read buffer keeps its room between messages up to this size and gives back the rest.
constexpr size_t kKeptBuffer = 1 << 20;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using PlainStream = beast::tcp_stream;

// Awaits one operation of a connection, run on the connection's strand. Asio would hand the
// caller's cancellation on to the strand holding a pointer into the caller's own state, which is
// gone when the operation has just finished (a task cancelled as its write completed crashed so).
// So the operation is spawned without it, and a cancellation instead cuts the connection on its
// strand: the operation ends at once with an error, and the connection with it.
template <class T, class Connection>
Task<T> await_on_strand(std::shared_ptr<Connection> conn, Task<T> op) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    if (slot.is_connected()) slot.assign([conn](asio::cancellation_type) { conn->cut(); });
    T result = co_await asio::co_spawn(conn->strand(), std::move(op),
                                       asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (slot.is_connected()) slot.clear();
    co_return result;
}

template <class Stream>
class BeastConnection final : public WebSocketConnection, public std::enable_shared_from_this<BeastConnection<Stream>> {
public:
    // The TLS context goes first: the stream refers to it.
    BeastConnection(Strand strand, std::unique_ptr<ssl::context> tls)
        requires std::is_same_v<Stream, TlsStream>
        : strand_(std::move(strand)), tls_(std::move(tls)), ws_(strand_, *tls_), deadline_(strand_), idle_timer_(strand_) {}
    explicit BeastConnection(Strand strand)
        requires std::is_same_v<Stream, PlainStream>
        : strand_(std::move(strand)), ws_(strand_), deadline_(strand_), idle_timer_(strand_) {}

    const Strand& strand() const { return strand_; }
    websocket::stream<Stream>& ws() { return ws_; }

    Task<WebSocketMessage> read() override {
        co_return co_await await_on_strand(this->shared_from_this(), read_here(this->shared_from_this()));
    }
    Task<bool> send_text(std::string text) override {
        co_return co_await await_on_strand(this->shared_from_this(), write_here(this->shared_from_this(), std::move(text)));
    }
    // A caller gave up on an operation: the connection ends, and a connect under way stops at its
    // next step.
    void cut() {
        asio::post(strand_, [self = this->shared_from_this()] {
            self->cut_ = true;
            self->stop_watching();
            if (self->resolver_) self->resolver_->cancel();
            beast::get_lowest_layer(self->ws_).close();
        });
    }
    bool was_cut() const { return cut_; }
    // The connect's name resolution, which closing the socket does not end.
    void set_resolver(std::shared_ptr<tcp::resolver> resolver) { resolver_ = std::move(resolver); }
    void close_in_background() override {
        asio::post(strand_, [self = this->shared_from_this()] { self->stop_watching(); });
        asio::co_spawn(strand_, close_here(this->shared_from_this()), asio::detached);
        asio::co_spawn(strand_, cut_later(this->shared_from_this()), asio::detached);
    }
    void drop() override {
        asio::post(strand_, [self = this->shared_from_this()] {
            self->stop_watching();
            ErrorCode ignored;
            beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->ws_).close();
        });
    }
    void set_read_deadline(Clock::time_point deadline) override {
        asio::post(strand_, [self = this->shared_from_this(), deadline] { self->arm(deadline); });
    }
    void clear_read_deadline() override {
        asio::post(strand_, [self = this->shared_from_this()] { self->deadline_.cancel(); });
    }
    void set_idle_limit(std::chrono::milliseconds limit) override {
        asio::post(strand_, [self = this->shared_from_this(), limit] {
            if (limit.count() <= 0 || self->ended_) return;
            self->idle_limit_ = limit;
            self->heard();
            self->watch_idle();
        });
    }
    WebSocketLimit limit_reached() const override { return limit_.load(); }

    // On the strand: past the deadline the socket is closed, which ends whatever is waiting on
    // it, and what ended so counts as timed out.
    void arm(Clock::time_point deadline) {
        deadline_.expires_at(deadline);
        deadline_.async_wait([self = this->shared_from_this()](const ErrorCode& ec) {
            if (ec) return;
            self->timed_out_ = true;
            beast::get_lowest_layer(self->ws_).close();
        });
    }
    bool timed_out() const { return timed_out_; }
    void cancel_deadline() { deadline_.cancel(); }

    // On the strand, from the upgrade on: every control frame counts as heard from the server.
    void listen_for_control_frames() {
        ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
    }

private:
    static Task<WebSocketMessage> read_here(std::shared_ptr<BeastConnection> self) {
        WebSocketMessage out;
        self->buffer_.clear();
        do {
            auto [ec, n] = co_await self->ws_.async_read_some(self->buffer_, kReadPiece, kTuple);
            if (ec) {
                out.kind = self->failure_kind(ec);
                self->stop_watching();
                // What came of a message that was cut off (up to the size limit) goes now, not with
                // the connection.
                self->buffer_.clear();
                self->buffer_.shrink_to_fit();
                co_return out;
            }
            self->heard();
        } while (!self->ws_.is_message_done());
        out.kind = self->ws_.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
        out.data = beast::buffers_to_string(self->buffer_.data());
        self->buffer_.clear();
        if (self->buffer_.capacity() > kKeptBuffer) self->buffer_.shrink_to_fit();
        co_return out;
    }
    WebSocketMessage::Kind failure_kind(const ErrorCode& ec) {
        if (ec == websocket::error::message_too_big) {
            WebSocketLimit none = WebSocketLimit::none;
            limit_.compare_exchange_strong(none, WebSocketLimit::too_large);
            return WebSocketMessage::Kind::too_large;
        }
        if (limit_.load() == WebSocketLimit::silence || timed_out_ || ec == beast::error::timeout)
            return WebSocketMessage::Kind::timed_out;
        if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted ||
            ec == ssl::error::stream_truncated)
            return WebSocketMessage::Kind::closed;
        return WebSocketMessage::Kind::failed;
    }

    // The idle watch, on the strand. It wakes half-way through the limit after the last thing
    // heard, pings once, and ends the connection when the whole limit has passed in silence.
    void heard() {
        last_heard_ = Clock::now();
        pinged_ = false;
    }
    void watch_idle() {
        if (idle_limit_.count() <= 0) return;
        const auto quiet = Clock::now() - last_heard_;
        if (quiet >= idle_limit_) {
            // Set before the socket goes, so that whatever fails because of it reads the cause.
            WebSocketLimit none = WebSocketLimit::none;
            limit_.compare_exchange_strong(none, WebSocketLimit::silence);
            stop_watching();
            beast::get_lowest_layer(ws_).close();
            return;
        }
        if (!pinged_ && quiet >= idle_limit_ / 2) {
            pinged_ = true;
            asio::co_spawn(strand_, ping_here(this->shared_from_this()), asio::detached);
        }
        idle_timer_.expires_at(last_heard_ + (pinged_ ? idle_limit_ : idle_limit_ / 2));
        // A weak handle: the watch never keeps a connection that everyone else let go.
        idle_timer_.async_wait([weak = this->weak_from_this()](const ErrorCode& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->watch_idle();
        });
    }
    void stop_watching() {
        ended_ = true;
        idle_limit_ = std::chrono::milliseconds(0);
        idle_timer_.cancel();
    }
    // A failed ping needs nothing of its own: the watch ends the connection if no answer comes.
    static Task<void> ping_here(std::shared_ptr<BeastConnection> self) {
        (void)co_await self->ws_.async_ping(websocket::ping_data(), kTuple);
    }
    static Task<bool> write_here(std::shared_ptr<BeastConnection> self, std::string text) {
        self->ws_.text(true);
        auto [ec, n] = co_await self->ws_.async_write(asio::buffer(text), kTuple);
        co_return !ec;
    }
    static Task<void> close_here(std::shared_ptr<BeastConnection> self) {
        auto [ec] = co_await self->ws_.async_close(websocket::close_reason(websocket::close_code::none), kTuple);
        beast::get_lowest_layer(self->ws_).close();
    }
    // A server that never answers the close message must not keep the connection open.
    static Task<void> cut_later(std::shared_ptr<BeastConnection> self) {
        asio::steady_timer timer(self->strand_, kCloseGrace);
        co_await timer.async_wait(kTuple);
        beast::get_lowest_layer(self->ws_).close();
    }

    Strand strand_;
    std::unique_ptr<ssl::context> tls_;
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
    asio::steady_timer deadline_;
    bool timed_out_ = false;
    // The idle watch; all but limit_ only on the strand.
    asio::steady_timer idle_timer_;
    std::chrono::milliseconds idle_limit_{0};
    Clock::time_point last_heard_{};
    bool pinged_ = false;
    bool ended_ = false;
    bool cut_ = false;                         // on the strand
    std::shared_ptr<tcp::resolver> resolver_;  // during the connect, on the strand
    std::atomic<WebSocketLimit> limit_{WebSocketLimit::none};
};

using ConnectResult = tl::expected<std::shared_ptr<WebSocketConnection>, WebSocketConnectError>;

template <class Stream>
Task<ConnectResult> connect_here(std::shared_ptr<BeastConnection<Stream>> conn, WebSocketAddress address,
                                 WebSocketOptions options) {
    const auto deadline = Clock::now() + options.connect_limit;
    auto failure = [&](const ErrorCode& ec) {
        const bool late = ec == beast::error::timeout || conn->timed_out() || Clock::now() >= deadline;
        return tl::unexpected(late ? WebSocketConnectError::timed_out : WebSocketConnectError::failed);
    };
    // The resolver has no time limit of its own: a timer cancels it at the deadline.
    auto resolver = std::make_shared<tcp::resolver>(conn->strand());
    conn->set_resolver(resolver);
    asio::steady_timer timer(conn->strand(), deadline);
    timer.async_wait([resolver](const ErrorCode& ec) {
        if (!ec) resolver->cancel();
    });
    auto [resolve_ec, endpoints] = co_await resolver->async_resolve(address.host, address.port, kTuple);
    timer.cancel();
    conn->set_resolver(nullptr);
    if (resolve_ec) co_return failure(resolve_ec);
    // Cut while it resolved: the socket it would open next was never closed.
    if (conn->was_cut()) co_return tl::unexpected(WebSocketConnectError::failed);

    auto& ws = conn->ws();
    auto& lowest = beast::get_lowest_layer(ws);
    conn->arm(deadline);
    auto [tcp_ec, endpoint] = co_await lowest.async_connect(endpoints, kTuple);
    if (tcp_ec) co_return failure(tcp_ec);
    if (conn->was_cut()) co_return tl::unexpected(WebSocketConnectError::failed);

    if constexpr (std::is_same_v<Stream, TlsStream>) {
        auto& tls = ws.next_layer();
        if (!SSL_set_tlsext_host_name(tls.native_handle(), address.host.c_str()))
            co_return tl::unexpected(WebSocketConnectError::failed);
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback(ssl::host_name_verification(address.host));
        auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
        if (tls_ec) co_return failure(tls_ec);
    }

    ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
        req.erase(beast::http::field::user_agent);
        for (const auto& h : headers) req.set(h.name, h.value);
    }));
    const bool default_port = address.port == (address.tls ? "443" : "80");
    const std::string host = default_port ? address.host : address.host + ":" + address.port;
    auto [upgrade_ec] = co_await ws.async_handshake(host, address.target, kTuple);
    if (upgrade_ec) co_return failure(upgrade_ec);
    conn->cancel_deadline();
    ws.read_message_max(options.max_message_bytes);
    conn->listen_for_control_frames();
    co_return std::shared_ptr<WebSocketConnection>(std::move(conn));
}

// Plain ws:// never leaves this computer, except in test builds.
bool plain_allowed(std::string_view host) {
#ifdef VELMORA_TEST_HOOK
    (void)host;
    return true;
#else
    return websocket_host_is_loopback(host);
#endif
}

std::unique_ptr<ssl::context> tls_context([[maybe_unused]] const WebSocketOptions& options) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ErrorCode ec;
    ctx->set_verify_mode(ssl::verify_peer, ec);
#ifdef VELMORA_TEST_HOOK
    if (!options.ca_file.empty()) {
        ctx->load_verify_file(options.ca_file, ec);
        if (ec) return nullptr;
        return ctx;
    }
#endif
    ctx->set_default_verify_paths(ec);
    if (ec) return nullptr;
    return ctx;
}

}  // namespace

Result<WebSocketAddress> parse_websocket_address(std::string_view url) {
    constexpr const char* kInvalid = "The WebSocket address is not valid.";
    WebSocketAddress out;
    std::string_view rest;
    if (url.substr(0, 6) == "wss://") {
        rest = url.substr(6);
    } else if (url.substr(0, 5) == "ws://") {
        out.tls = false;
        rest = url.substr(5);
    } else {
        return fail(kInvalid);
    }
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail(kInvalid);
    const size_t path_at = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view target = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
    if (const size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    if (authority.find('@') != std::string_view::npos || authority.find('[') != std::string_view::npos)
        return fail(kInvalid);
    out.port = out.tls ? "443" : "80";
    if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5) return fail(kInvalid);
        for (char c : port)
            if (!is_ascii_digit(c)) return fail(kInvalid);
        if (std::stoul(std::string(port)) > 65535 || std::stoul(std::string(port)) == 0) return fail(kInvalid);
        out.port = std::string(port);
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return fail(kInvalid);
    for (char c : authority)
        if (!is_ascii_alnum(c) && c != '.' && c != '-') return fail(kInvalid);
    if (!out.tls && !plain_allowed(authority)) return fail(kInvalid);
    out.host = std::string(authority);
    out.target = target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);
    return out;
}

Task<ConnectResult> connect_websocket(asio::any_io_executor executor, WebSocketAddress address,
                                      WebSocketOptions options) {
    if (!check_request_headers(options.headers)) co_return tl::unexpected(WebSocketConnectError::failed);
    Strand strand = connection_strand(executor);
    if (address.tls) {
        auto tls = tls_context(options);
        if (!tls) co_return tl::unexpected(WebSocketConnectError::failed);
        auto conn = std::make_shared<BeastConnection<TlsStream>>(strand, std::move(tls));
        co_return co_await await_on_strand(conn, connect_here(conn, std::move(address), std::move(options)));
    }
    if (!plain_allowed(address.host)) co_return tl::unexpected(WebSocketConnectError::failed);
    auto conn = std::make_shared<BeastConnection<PlainStream>>(strand);
    co_return co_await await_on_strand(conn, connect_here(conn, std::move(address), std::move(options)));
}

bool websocket_host_is_loopback(std::string_view host) {
    if (ascii_lower(host) == "localhost") return true;
    int parts = 0;
    for (size_t start = 0; start <= host.size(); ++parts) {
        const size_t dot = std::min(host.find('.', start), host.size());
        const std::string_view part = host.substr(start, dot - start);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int value = 0;
        for (char c : part) {
            if (!is_ascii_digit(c)) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255 || (parts == 0 && value != 127)) return false;
        start = dot + 1;
    }
    return parts == 4;
}

}  // namespace velmora
