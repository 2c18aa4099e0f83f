#include "platform/net/http_client.hpp"

#include <chrono>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "support/fake_provider.hpp"
#include "support/proxy_environment.hpp"
#include "support/run_task.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeChunk;
using testing::FakeProvider;
using testing::FakeReply;
using testing::run_task;

struct Fetched {
    int status = 0;
    HttpHeaders headers;
    std::vector<std::string> chunks;
    std::string error;  // of sending or of reading the body
};

// Sends and reads the body piece by piece, recording what arrived.
Task<Fetched> fetch(std::shared_ptr<HttpClient> client, HttpRequest request) {
    Fetched out;
    auto response = co_await client->send(std::move(request));
    if (!response) {
        out.error = response.error();
        co_return out;
    }
    out.status = response->status();
    out.headers = response->headers();
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) {
            out.error = chunk.error();
            break;
        }
        if (!*chunk) break;
        out.chunks.push_back(std::move(**chunk));
    }
    co_return out;
}

Task<Result<std::string>> fetch_text(std::shared_ptr<HttpClient> client, HttpRequest request) {
    auto response = co_await client->send(std::move(request));
    if (!response) co_return fail(response.error());
    co_return co_await response->read_text();
}

Task<Result<HttpResponse>> send_until_stopped(std::shared_ptr<HttpClient> client, HttpRequest request,
                                              std::shared_ptr<StopSignal> stop) {
    co_return co_await client->send(std::move(request), *stop);
}

HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

std::string joined(const std::vector<std::string>& chunks) {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
}

// A TLS server with a freshly made self-signed certificate: the client must refuse it, since
// only certificates the system trusts are accepted.
struct SelfSigned {
    std::string cert_pem;
    std::string key_pem;
};

SelfSigned make_self_signed() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    const auto to_text = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<size_t>(n));
        BIO_free(bio);
        return out;
    };
    SelfSigned out;
    out.cert_pem = to_text([&](BIO* b) { PEM_write_bio_X509(b, cert); });
    out.key_pem = to_text([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

class SelfSignedServer {
public:
    SelfSignedServer() : tls_(asio::ssl::context::tls_server) {
        const SelfSigned pem = make_self_signed();
        tls_.use_certificate(asio::buffer(pem.cert_pem), asio::ssl::context::pem);
        tls_.use_private_key(asio::buffer(pem.key_pem), asio::ssl::context::pem);
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            boost::system::error_code ec;
            asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
            stream.handshake(asio::ssl::stream_base::server, ec);  // the client gives up here
        });
    }
    ~SelfSignedServer() {
        // Unblock the accept when no client came.
        boost::system::error_code ignored;
        asio::ip::tcp::socket poke(io_);
        poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    asio::io_context io_;
    asio::ssl::context tls_;
    asio::ip::tcp::acceptor acceptor_{io_};
    uint16_t port_ = 0;
    std::thread thread_;
};

class HttpClientTest : public ::testing::Test {
protected:
    Runtime rt{2};
    FakeProvider fake;
    std::shared_ptr<HttpClient> client = HttpClient::create().value();
};

TEST_F(HttpClientTest, PostsJsonWithHeadersInOrderAndReadsTheReply) {
    fake.reply(FakeReply::json(201, {{"ok", true}}, {{"x-trace", "abc"}}));
    auto req = HttpRequest::post_json(fake.url("/v1/chat"), Json{{"model", "m"}, {"n", 1}},
                                      {{"authorization", "Bearer k"}, {"X-Custom", ""}});
    auto got = run_task(rt, fetch(client, req));
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.status, 201);
    EXPECT_EQ(find_header(got.headers, "X-TRACE"), "abc");
    EXPECT_EQ(joined(got.chunks), R"({"ok":true})");

    ASSERT_EQ(fake.request_count(), 1u);
    const auto sent = fake.requests()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/chat");
    EXPECT_EQ(sent.body, R"({"model":"m","n":1})");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("authorization"), "Bearer k");
    EXPECT_EQ(sent.header("x-custom"), "");
    EXPECT_FALSE(sent.header("expect").has_value());
}

TEST_F(HttpClientTest, HeaderValueWithLineBreakIsRefusedBeforeSending) {
    for (const char* value : {"sk-secret\r\nx-evil: 1", "sk-secret\nx", "sk-secret\rx"}) {
        auto req = HttpRequest::post_json(fake.url("/"), Json::object(), {{"authorization", value}});
        auto got = run_task(rt, fetch(client, req));
        EXPECT_EQ(got.error, "The request header \"authorization\" contains a line break, so the request was not sent.");
        EXPECT_EQ(got.error.find("sk-secret"), std::string::npos) << "the value must not be echoed";
    }
    auto bad_name = HttpRequest::post_json(fake.url("/"), Json::object(), {{"x bad", "v"}});
    EXPECT_NE(run_task(rt, fetch(client, bad_name)).error, "");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(HttpClientTest, ABodyPastTheRepliesBoundIsRefusedBeforeSending) {
    struct Case {
        size_t bytes;
        bool sent;
    };
    for (const auto& c : std::initializer_list<Case>{{HttpResponse::kDefaultBodyLimit + 1, false},
                                                     {HttpResponse::kDefaultBodyLimit, true}}) {
        fake.reply(FakeReply::json(200, Json::object()));
        HttpRequest req;
        req.method = "POST";
        req.url = fake.url("/upload");
        req.body.assign(c.bytes, 'b');
        const size_t seen = fake.request_count();
        auto got = run_task(rt, fetch(client, req));
        if (c.sent) {
            EXPECT_EQ(got.error, "") << c.bytes;
            ASSERT_EQ(fake.request_count(), seen + 1);
            EXPECT_EQ(fake.requests().back().body.size(), c.bytes);
        } else {
            EXPECT_EQ(got.error, "The request body is larger than 64 MiB, so it was not sent.") << c.bytes;
            EXPECT_EQ(fake.request_count(), seen) << "nothing was sent";
        }
    }
}

// A "proxy" on loopback that records whatever reaches it. 127.0.0.2 stands for a host that is
// not loopback by name: the environment's proxy is taken for it unless the request says none,
// and nothing of the test leaves this machine either way.
TEST_F(HttpClientTest, LoopbackNeverGoesThroughAProxyAndARequestCanRefuseTheEnvironmentsOne) {
    FakeProvider proxy;
    proxy.always(FakeReply::text(200, "from the proxy"));
    fake.always(FakeReply::text(200, "direct"));
    FakeProvider elsewhere("127.0.0.2");
    elsewhere.always(FakeReply::text(200, "direct to 127.0.0.2"));
    testing::ProxyEnvironment env(proxy.url());

    const auto with_key = [](std::string url) {
        HttpRequest r = get(std::move(url));
        r.headers.push_back({"authorization", "Bearer sk-local-engine"});
        return r;
    };
    const std::string port = std::to_string(fake.port());
    for (const std::string& url : {fake.url("/v1/models"), "http://localhost:" + port + "/v1/models"}) {
        EXPECT_EQ(run_task(rt, fetch_text(client, with_key(url))), "direct") << url;
    }
    EXPECT_EQ(proxy.request_count(), 0u) << "a loopback call never reaches the proxy, nor its key";
    ASSERT_EQ(fake.request_count(), 2u);
    EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer sk-local-engine");

    // The environment's proxy is live: an ordinary request to another host goes through it.
    EXPECT_EQ(run_task(rt, fetch_text(client, get(elsewhere.url("/a")))), "from the proxy");
    ASSERT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, elsewhere.url("/a"));

    // An empty proxy goes straight there.
    HttpRequest direct = with_key(elsewhere.url("/b"));
    direct.proxy = std::string();
    EXPECT_EQ(run_task(rt, fetch_text(client, direct)), "direct to 127.0.0.2");
    EXPECT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(elsewhere.request_count(), 1u);
}

TEST_F(HttpClientTest, IPv6LoopbackNeverGoesThroughAProxy) {
    std::unique_ptr<FakeProvider> v6;
    try {
        v6 = std::make_unique<FakeProvider>("::1");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    FakeProvider proxy;
    proxy.always(FakeReply::text(200, "from the proxy"));
    v6->always(FakeReply::text(200, "direct"));
    testing::ProxyEnvironment env(proxy.url());
    EXPECT_EQ(run_task(rt, fetch_text(client, get(v6->url("/")))), "direct");
    EXPECT_EQ(proxy.request_count(), 0u);
}

TEST(NoProxyList, TheEnvironmentsListThenTheLoopbackHosts) {
    testing::ProxyEnvironment env("http://127.0.0.1:9/");
    EXPECT_EQ(no_proxy_list(), "127.0.0.1,::1,localhost");
    ::setenv("NO_PROXY", "intranet.example, ", 1);
    EXPECT_EQ(no_proxy_list(), "intranet.example,127.0.0.1,::1,localhost");
    ::setenv("no_proxy", "*", 1);
    EXPECT_EQ(no_proxy_list(), "*");
}

TEST_F(HttpClientTest, StreamedBodyArrivesPieceByPiece) {
    fake.reply(FakeReply::sse({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, 40ms));
    auto got = run_task(rt, fetch(client, get(fake.url("/s"))));
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(joined(got.chunks), "data: 1\n\ndata: 2\n\ndata: 3\n\n");
    EXPECT_GE(got.chunks.size(), 2u);  // the pauses keep the pieces apart
}

TEST_F(HttpClientTest, ConnectionCutMidStreamIsAnErrorAfterTheFirstPieces) {
    FakeReply cut = FakeReply::sse({"data: 1\n\n"});
    cut.cut = true;
    fake.reply(cut);
    auto got = run_task(rt, fetch(client, get(fake.url("/s"))));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(joined(got.chunks), "data: 1\n\n");
    EXPECT_EQ(got.error, kConnectionCutText);
}

TEST_F(HttpClientTest, RefusedConnectionIsReportedByTheClient) {
    const auto port = testing::unused_port();
    auto got = run_task(rt, fetch(client, get("http://127.0.0.1:" + std::to_string(port) + "/")));
    EXPECT_EQ(got.error, "the server could not be reached (the connection was refused)");
}

TEST_F(HttpClientTest, TotalTimeoutEndsAHungExchange) {
    fake.reply(FakeReply::hang_up());
    HttpRequest req = get(fake.url("/hang"));
    req.total_timeout = 150ms;
    auto got = run_task(rt, fetch(client, req));
    EXPECT_EQ(got.error, kTimedOutText);
}

TEST_F(HttpClientTest, StopSignalEndsAWaitBeforeHeaders) {
    fake.reply(FakeReply::hang_up());
    auto stop = std::make_shared<StopSignal>(rt.executor());
    std::thread firer([&] {
        fake.wait_for_requests(1);
        stop->fire();
    });
    auto got = run_task(rt, send_until_stopped(client, get(fake.url("/hang")), stop));
    firer.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "The request was stopped.");
}

TEST_F(HttpClientTest, SlowReaderGetsEveryByteOfALargeBody) {
    // A tiny buffer makes the network thread pause the transfer until the reader catches up.
    auto small = HttpClient::create({.buffer_limit = 1024}).value();
    std::string body;
    for (int i = 0; i < 200000; ++i) body += static_cast<char>('a' + i % 26);
    fake.reply(FakeReply::text(200, body));
    auto got = run_task(rt, fetch(small, get(fake.url("/big"))));
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(joined(got.chunks), body);
}

// Reads the body taking what is already queued without waiting, and waiting only when nothing
// is; counts the pieces each way took.
struct Tried {
    Fetched fetched;
    size_t taken_at_once = 0;
    size_t waited_for = 0;
};

Task<Tried> fetch_trying(std::shared_ptr<HttpClient> client, HttpRequest request, std::chrono::milliseconds pause) {
    Tried out;
    auto response = co_await client->send(std::move(request));
    if (!response) {
        out.fetched.error = response.error();
        co_return out;
    }
    // Behind the network from the start, so pieces queue up.
    co_await sleep_for(pause);
    for (;;) {
        auto ready = response->try_next_chunk();
        if (ready) {
            ++out.taken_at_once;
        } else {
            ++out.waited_for;
            ready.emplace(co_await response->next_chunk());
        }
        auto& chunk = *ready;
        if (!chunk) {
            out.fetched.error = chunk.error();
            break;
        }
        if (!*chunk) break;
        out.fetched.chunks.push_back(std::move(**chunk));
    }
    // At the end it stays at the end.
    auto after = response->try_next_chunk();
    if (!after || !*after || **after) out.fetched.error += " (not at the end afterwards)";
    co_return out;
}

TEST_F(HttpClientTest, PiecesAlreadyQueuedAreTakenWithoutWaitingInTheOrderTheyCame) {
    // A buffer of a few pieces makes the network thread pause the transfer once they are
    // queued, so taking pieces at once must also let it go on.
    auto small = HttpClient::create({.buffer_limit = 256u << 10}).value();
    std::string body;
    for (int i = 0; i < 2000000; ++i) body += static_cast<char>('a' + i % 26);
    fake.reply(FakeReply::text(200, body));
    auto got = run_task(rt, fetch_trying(small, get(fake.url("/big")), 200ms));
    ASSERT_EQ(got.fetched.error, "");
    EXPECT_EQ(joined(got.fetched.chunks), body);
    EXPECT_GE(got.taken_at_once, 2u);
}

TEST_F(HttpClientTest, ACutThatIsAlreadyKnownIsTakenWithoutWaitingAfterThePieces) {
    FakeReply cut = FakeReply::sse({"data: 1\n\n", "data: 2\n\n"});
    cut.cut = true;
    fake.reply(cut);
    auto got = run_task(rt, fetch_trying(client, get(fake.url("/s")), 300ms));
    EXPECT_EQ(joined(got.fetched.chunks), "data: 1\n\ndata: 2\n\n");
    EXPECT_EQ(got.fetched.error, kConnectionCutText);
    EXPECT_EQ(got.waited_for, 0u);
}

TEST(HttpResponseParts, ABodyInHandIsTakenWithoutWaitingAndThenTheEnd) {
    HttpResponse response = HttpResponse::from_parts(200, 11, {}, "http://x/", "whole");
    auto first = response.try_next_chunk();
    ASSERT_TRUE(first && *first && **first);
    EXPECT_EQ(***first, "whole");
    auto end = response.try_next_chunk();
    ASSERT_TRUE(end && *end);
    EXPECT_FALSE(**end);
}

TEST_F(HttpClientTest, TextIsDecodedFromTheDeclaredCharset) {
    fake.reply(FakeReply::text(200, "caf\xE9", "text/plain; charset=ISO-8859-1"));
    fake.reply(FakeReply::text(200, "\xEF\xBB\xBFok \xFF", "text/plain"));
    EXPECT_EQ(run_task(rt, fetch_text(client, get(fake.url("/a")))), "caf\xC3\xA9");
    EXPECT_EQ(run_task(rt, fetch_text(client, get(fake.url("/b")))), "ok \xEF\xBF\xBD");
}

TEST_F(HttpClientTest, CertificateTheSystemDoesNotTrustIsRefused) {
    SelfSignedServer server;
    auto got = run_task(rt, fetch(client, get("https://127.0.0.1:" + std::to_string(server.port()) + "/")));
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.error, "the server's certificate is not trusted");
}

TEST(DecodeText, CharsetsAndFallbacks) {
    struct Case {
        const char* bytes;
        const char* charset;
        const char* want;
    };
    for (auto [bytes, charset, want] : std::initializer_list<Case>{
             {"abc", "", "abc"},
             {"\xC3\xA9", "UTF-8", "\xC3\xA9"},
             {"\x80", "windows-1252", "\xE2\x82\xAC"},
             {"\xE9", "no-such-charset", "\xEF\xBF\xBD"},
         })
        EXPECT_EQ(decode_text(bytes, charset), want) << charset;
}

}  // namespace
}  // namespace velmora
