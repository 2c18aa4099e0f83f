#include "support/fake_live_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace velmora::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string pem_of(void (*write)(BIO*, void*), void* what) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio, what);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TestCertificate make_test_certificate(const std::string& host) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::string san = "DNS:" + host;
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, san.c_str()},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    TestCertificate out;
    out.cert_pem = pem_of([](BIO* b, void* c) { PEM_write_bio_X509(b, static_cast<X509*>(c)); }, cert);
    out.key_pem = pem_of(
        [](BIO* b, void* k) { PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr); },
        key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

std::optional<std::string> LiveUpgrade::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (lower(n) == lower(name)) return v;
    return std::nullopt;
}

struct Connection {
    explicit Connection(asio::io_context& io) : signal(io) { signal.expires_at(asio::steady_timer::time_point::max()); }
    std::deque<LiveFrame> outbox;
    asio::steady_timer signal;
    bool ended = false;
    std::vector<std::string> received;  // under Impl::mutex

    void wake() { signal.cancel(); }
};

struct FakeLiveServer::Impl : std::enable_shared_from_this<FakeLiveServer::Impl> {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::unique_ptr<ssl::context> tls;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<LiveUpgrade> upgrades;
    std::vector<LiveFrame> setup_reply{LiveFrame::text(R"({"setupComplete":{}})")};
    bool hang_after_setup = false;
    std::vector<std::shared_ptr<Connection>> connections;

    void record(Connection& c, std::string what) {
        {
            std::lock_guard lock(mutex);
            c.received.push_back(std::move(what));
        }
        changed.notify_all();
    }
    void end(Connection& c) {
        {
            std::lock_guard lock(mutex);
            c.ended = true;
        }
        changed.notify_all();
        c.wake();
    }

    template <class Stream>
    static asio::awaitable<void> write_loop(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c,
                                            std::shared_ptr<websocket::stream<Stream>> ws) {
        for (;;) {
            while (!c->outbox.empty()) {
                LiveFrame f = std::move(c->outbox.front());
                c->outbox.pop_front();
                boost::system::error_code ec;
                switch (f.kind) {
                case LiveFrame::Kind::text:
                case LiveFrame::Kind::binary:
                    ws->text(f.kind == LiveFrame::Kind::text);
                    std::tie(ec, std::ignore) = co_await ws->async_write(asio::buffer(f.data), kTuple);
                    break;
                case LiveFrame::Kind::ping:
                    std::tie(ec) = co_await ws->async_ping(websocket::ping_data(f.data.c_str()), kTuple);
                    break;
                case LiveFrame::Kind::close:
                    std::tie(ec) = co_await ws->async_close(websocket::close_code::normal, kTuple);
                    break;
                case LiveFrame::Kind::long_text: {
                    const std::string piece(64 * 1024, 'a');
                    ws->text(true);
                    for (size_t left = f.length; left > 0 && !ec;) {
                        const size_t n = std::min(left, piece.size());
                        left -= n;
                        std::tie(ec, std::ignore) =
                            co_await ws->async_write_some(left == 0, asio::buffer(piece.data(), n), kTuple);
                    }
                    break;
                }
                }
                if (ec) co_return;
            }
            if (c->ended) co_return;
            c->signal.expires_at(asio::steady_timer::time_point::max());
            co_await c->signal.async_wait(kTuple);
        }
    }

    template <class Stream>
    static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<websocket::stream<Stream>> ws) {
        auto c = std::make_shared<Connection>(self->io);
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        auto [read_ec, n] = co_await http::async_read(ws->next_layer(), buffer, req, kTuple);
        if (read_ec) co_return;
        LiveUpgrade up;
        up.target = std::string(req.target());
        for (const auto& field : req) up.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        {
            std::lock_guard lock(self->mutex);
            self->upgrades.push_back(std::move(up));
            self->connections.push_back(c);
        }
        self->changed.notify_all();
        ws->control_callback([self, c](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) self->record(*c, "pong:" + std::string(payload));
            else if (kind == websocket::frame_type::ping) self->record(*c, "ping:" + std::string(payload));
            else if (kind == websocket::frame_type::close) self->record(*c, "close");
        });
        auto [accept_ec] = co_await ws->async_accept(req, kTuple);
        if (accept_ec) {
            self->end(*c);
            co_return;
        }
        asio::co_spawn(self->io, write_loop<Stream>(self, c, ws), asio::detached);
        bool first = true;
        for (;;) {
            beast::flat_buffer message;
            auto [ec, size] = co_await ws->async_read(message, kTuple);
            if (ec) break;
            if (!ws->got_text()) {
                self->record(*c, "binary");
                continue;
            }
            self->record(*c, "text:" + beast::buffers_to_string(message.data()));
            if (first) {
                first = false;
                std::vector<LiveFrame> reply;
                bool hang = false;
                {
                    std::lock_guard lock(self->mutex);
                    reply = self->setup_reply;
                    hang = self->hang_after_setup;
                }
                for (auto& f : reply) c->outbox.push_back(std::move(f));
                c->wake();
                if (hang) {
                    // Holds the connection open without reading until the server goes.
                    asio::steady_timer forever(self->io, asio::steady_timer::time_point::max());
                    co_await forever.async_wait(kTuple);
                    co_return;
                }
            }
        }
        self->end(*c);
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor.async_accept(kTuple);
            if (ec) co_return;
            if (self->tls) {
                auto ws = std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket),
                                                                                                  *self->tls);
                asio::co_spawn(self->io, handshake_then_serve(self, ws), asio::detached);
            } else {
                auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
                asio::co_spawn(self->io, serve<beast::tcp_stream>(self, ws), asio::detached);
            }
        }
    }

    static asio::awaitable<void> handshake_then_serve(
        std::shared_ptr<Impl> self, std::shared_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws) {
        auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, kTuple);
        if (ec) co_return;  // the client refused the certificate
        co_await serve<beast::ssl_stream<beast::tcp_stream>>(self, ws);
    }

    std::shared_ptr<Connection> newest() const {
        return connections.empty() ? nullptr : connections.back();
    }
};

FakeLiveServer::FakeLiveServer(std::optional<TestCertificate> tls) : impl_(std::make_shared<Impl>()) {
    if (tls) {
        impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
        impl_->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
    }
    asio::co_spawn(impl_->io, Impl::accept_loop(impl_), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeLiveServer::~FakeLiveServer() {
    impl_->io.stop();
    impl_->thread.join();
    std::lock_guard lock(impl_->mutex);
    impl_->connections.clear();
}

uint16_t FakeLiveServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeLiveServer::url(const std::string& host) const {
    return std::string(impl_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + kLivePath;
}

void FakeLiveServer::setup_reply(std::vector<LiveFrame> frames) {
    std::lock_guard lock(impl_->mutex);
    impl_->setup_reply = std::move(frames);
}

void FakeLiveServer::hang_after_setup(bool hang) {
    std::lock_guard lock(impl_->mutex);
    impl_->hang_after_setup = hang;
}

void FakeLiveServer::send(LiveFrame frame) {
    asio::post(impl_->io, [impl = impl_, frame = std::move(frame)]() mutable {
        std::shared_ptr<Connection> c;
        {
            std::lock_guard lock(impl->mutex);
            c = impl->newest();
        }
        if (!c) return;
        c->outbox.push_back(std::move(frame));
        c->wake();
    });
}

std::vector<LiveUpgrade> FakeLiveServer::upgrades() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->upgrades;
}

std::vector<std::string> FakeLiveServer::received() const {
    std::lock_guard lock(impl_->mutex);
    auto c = impl_->newest();
    return c ? c->received : std::vector<std::string>{};
}

bool FakeLiveServer::wait_for_received(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        auto c = impl_->newest();
        return c && c->received.size() >= n;
    });
}

bool FakeLiveServer::wait_for_end(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        auto c = impl_->newest();
        return c && c->ended;
    });
}

}  // namespace velmora::testing
