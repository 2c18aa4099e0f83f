// Downloads from a loopback host: the file streamed, hashed and moved into place, the failures
// with what each leaves on disk, a part file continued with Range, and stop-and-download-again
// rounds that never leave a model file and marker unlike the served bytes.
#include "local_engine/model_download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "support/engine_fixture.hpp"
#include "support/fake_provider.hpp"

namespace velmora {
namespace {

using testing::FakeChunk;
using testing::FakeReply;
using testing::read_file;
using testing::test_model;
using testing::write_file;

std::string served_bytes(size_t n) {
    std::string s(n, '\0');
    std::mt19937 gen(7);
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

EngineOptions download_options() {
    EngineOptions o = testing::quick_engine_options();
    o.chunk_wait = std::chrono::milliseconds(1000);
    return o;
}

// The body in pieces of `piece` bytes, each after `gap`.
std::vector<FakeChunk> pieces(std::string_view bytes, size_t piece, std::chrono::milliseconds gap = {}) {
    std::vector<FakeChunk> out;
    for (size_t at = 0; at < bytes.size(); at += piece) out.push_back({gap, std::string(bytes.substr(at, piece))});
    return out;
}

FakeReply partial_content(std::string_view bytes, size_t from) {
    FakeReply r;
    r.status = 206;
    r.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) + "/" +
                                       std::to_string(bytes.size())}};
    r.body = std::string(bytes.substr(from));
    return r;
}

// The offset of a "Range: bytes=N-" request, none for a whole-file request.
std::optional<size_t> range_from(const testing::CapturedRequest& req) {
    const auto range = req.header("range");
    if (!range || !range->starts_with("bytes=")) return std::nullopt;
    return std::stoul(range->substr(6));
}

struct DownloadTest : testing::EngineFixture {
    explicit DownloadTest(EngineOptions options = download_options()) : EngineFixture(std::move(options)) {}

    void use(const std::string& bytes, std::string path = "/files/m.gguf") {
        model = test_model("m", host.url(path), bytes);
        install({model});
    }
    std::filesystem::path gguf() const { return model_gguf_path(engine->models_dir, model); }
    std::filesystem::path ok() const { return model_ok_path(engine->models_dir, model); }
    std::filesystem::path part() const { return model_part_path(engine->models_dir, model); }

    // The download's end, as the pages see it.
    Json download() {
        auto started = local("local_download", {{"modelId", model.id}});
        EXPECT_TRUE(started) << (started ? "" : started.error());
        return wait_status([](const Json& p) { return p["state"] == "idle" || p["state"] == "error"; });
    }

    testing::FakeProvider host;
    LocalModel model;
};

TEST_F(DownloadTest, SuccessMovesTheVerifiedFileIntoPlaceWithItsMarker) {
    const std::string bytes = served_bytes(300 * 1024);
    FakeReply reply;
    reply.chunks = pieces(bytes, 64 * 1024);
    host.reply(reply);
    use(bytes);
    model.sha256 = ascii_lower(model.sha256);
    std::string upper = model.sha256;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    model.sha256 = upper;
    install({model});

    const Json started = local("local_download", {{"modelId", "m"}}).value();
    EXPECT_EQ(started["state"], "downloading");
    EXPECT_EQ(started["progress"]["total"], bytes.size());
    const Json end = wait_state("idle");
    EXPECT_EQ(end["models"][0]["downloaded"], true);
    EXPECT_EQ(read_file(gguf()), bytes);
    EXPECT_EQ(read_file(ok()), ascii_lower(upper));
    EXPECT_FALSE(std::filesystem::exists(part()));
    bool saw_progress = false;
    for (const auto& e : events("local-llm"))
        if (e["state"] == "downloading" && e["progress"]["got"].get<uint64_t>() > 0) saw_progress = true;
    EXPECT_TRUE(saw_progress);
    ASSERT_EQ(host.request_count(), 1u);
    EXPECT_FALSE(host.requests()[0].header("accept-encoding").has_value());
    EXPECT_FALSE(host.requests()[0].header("user-agent").has_value());
    EXPECT_FALSE(host.requests()[0].header("range").has_value());

    // Downloaded already: the payload, nothing started, nothing told.
    views.clear_records();
    EXPECT_EQ(local("local_download", {{"modelId", "m"}}).value()["state"], "idle");
    EXPECT_TRUE(events("local-llm").empty());
    EXPECT_EQ(host.request_count(), 1u);
}

TEST_F(DownloadTest, RefusalsBeforeAnyRequest) {
    const std::string bytes = "0123456789";
    use(bytes);
    LocalModel unknown = test_model("unknown", host.url("/u"), bytes);
    unknown.sha256 = std::string(kUnknownDigest);
    install({model, unknown});
    EXPECT_EQ(local("local_download", {{"modelId", "unknown"}}).error(),
              "This model's checksum is not known yet — refresh the model list, then download it.");
    EXPECT_EQ(local("local_download", {{"modelId", "M"}}).error(), "That model is not in the catalogue.");
    {
        auto guard = engine->lock.try_lock();
        engine->fields.status = EngineStatus::running("m", 5);
    }
    EXPECT_EQ(local("local_download", {{"modelId", "m"}}).error(), "Stop the running model first, then download.");
    {
        auto guard = engine->lock.try_lock();
        engine->fields.status = EngineStatus::idle();
        engine->fields.busy = true;
    }
    EXPECT_EQ(local("local_download", {{"modelId", "m"}}).error(), "Another download or start is already in progress.");
    EXPECT_EQ(host.request_count(), 0u);
}

TEST_F(DownloadTest, FailuresAndWhatTheyLeaveOnDisk) {
    const std::string bytes = served_bytes(40 * 1024);
    struct Case {
        const char* name;
        std::function<void(DownloadTest&)> arrange;
        std::string message;  // exact, or the beginning when it ends with "…"
        bool part_left;
    };
    const std::string url = host.url("/files/m.gguf");
    const std::vector<Case> cases = {
        {"404", [](DownloadTest& t) { t.host.reply(FakeReply::text(404, "no")); },
         "download failed: HTTP status client error (404 Not Found) for url (" + url + ")", false},
        {"500 after an earlier part",
         [](DownloadTest& t) {
             write_file(t.part(), "abc");
             t.host.reply(FakeReply::text(500, "down"));
         },
         "download failed: HTTP status server error (500 Internal Server Error) for url (" + url + ")", true},
        {"11 redirects",
         [](DownloadTest& t) {
             t.host.respond([&t](const testing::CapturedRequest& r) {
                 const int n = r.path() == "/files/m.gguf" ? 0 : std::stoi(r.path().substr(3));
                 FakeReply reply = FakeReply::text(302, "");
                 reply.headers = {{"Location", t.host.url("/r/" + std::to_string(n + 1))}};
                 return reply;
             });
         },
         "download failed: error following redirect for url (" + url + ")", false},
        {"a redirect to file:",
         [](DownloadTest& t) {
             FakeReply reply = FakeReply::text(302, "");
             reply.headers = {{"Location", "file:///etc/hostname"}};
             t.host.reply(reply);
         },
         "download failed: error following redirect for url (" + url + ")", false},
        {"a redirect to ftp:",
         [](DownloadTest& t) {
             FakeReply reply = FakeReply::text(302, "");
             reply.headers = {{"Location", "ftp://127.0.0.1:1/m.gguf"}};
             t.host.reply(reply);
         },
         "download failed: error following redirect for url (" + url + ")", false},
        {"a body longer than the list's size",
         [&bytes](DownloadTest& t) { t.host.reply(FakeReply::text(200, bytes + "one byte more")); },
         "the download is larger than the model list says, so it was discarded", false},
        {"a stall past the chunk limit",
         [&bytes](DownloadTest& t) {
             FakeReply r;
             r.chunks = {{{}, bytes.substr(0, 1000)}, {std::chrono::milliseconds(3000), bytes.substr(1000)}};
             t.host.reply(r);
         },
         "download stalled — check the connection and try again", true},
        {"a cut body",
         [&bytes](DownloadTest& t) {
             FakeReply r;
             r.chunks = {{{}, bytes.substr(0, 1000)}};
             r.cut = true;
             t.host.reply(r);
         },
         "download interrupted: error decoding response body", true},
        {"a wrong digest", [](DownloadTest& t) { t.host.reply(FakeReply::text(200, "other bytes")); },
         "checksum mismatch — the downloaded file does not match its published sha256, so it was discarded", false},
        {"a folder named like the model file",
         [&bytes](DownloadTest& t) {
             std::filesystem::create_directories(t.gguf());
             t.host.reply(FakeReply::text(200, bytes));
         },
         "could not finalize the download: Is a directory (os error 21)", true},
        {"a file where the models folder goes",
         [](DownloadTest& t) { write_file(t.engine->models_dir, "not a folder"); },
         "could not create the models folder: …", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(engine->models_dir);
        use(bytes);
        c.arrange(*this);
        const Json end = download();
        EXPECT_EQ(end["state"], "error");
        const std::string message = end["error"];
        if (c.message.ends_with("…")) {
            const std::string start = c.message.substr(0, c.message.size() - std::string("…").size());
            EXPECT_TRUE(message.starts_with(start) && message.ends_with(")")) << message;
            EXPECT_NE(message.find("(os error "), std::string::npos) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(std::filesystem::exists(part()), c.part_left);
        EXPECT_FALSE(std::filesystem::exists(ok()));
        EXPECT_EQ(end["models"][0]["downloaded"], false);
        host.respond(nullptr);
    }
}

TEST_F(DownloadTest, ACutDownloadIsContinuedWhereItStopped) {
    const std::string bytes = served_bytes(100 * 1024);
    FakeReply first;
    first.chunks = {{{}, bytes.substr(0, 30000)}};
    first.cut = true;
    host.reply(first);
    use(bytes);
    EXPECT_EQ(download()["state"], "error");
    ASSERT_EQ(read_file(part()), bytes.substr(0, 30000));

    host.respond([&bytes](const testing::CapturedRequest& r) {
        const auto from = range_from(r);
        return from ? partial_content(bytes, *from) : FakeReply::text(200, bytes);
    });
    EXPECT_EQ(download()["state"], "idle");
    EXPECT_EQ(read_file(gguf()), bytes);
    ASSERT_EQ(host.request_count(), 2u);
    EXPECT_EQ(host.requests()[1].header("range"), "bytes=30000-");
}

TEST_F(DownloadTest, AHostIgnoringRangeStartsOverFromTheFirstByte) {
    const std::string bytes = served_bytes(50 * 1024);
    use(bytes);
    write_file(part(), bytes.substr(0, 1234));
    host.reply(FakeReply::text(200, bytes));
    EXPECT_EQ(download()["state"], "idle");
    EXPECT_EQ(read_file(gguf()), bytes);
    EXPECT_EQ(host.requests()[0].header("range"), "bytes=1234-");
}

TEST_F(DownloadTest, AStalePartOfAnotherFileIsRetriedOnceFromTheStart) {
    const std::string bytes = served_bytes(50 * 1024);
    use(bytes);
    write_file(part(), std::string(2000, 'z'));
    host.respond([&bytes](const testing::CapturedRequest& r) {
        const auto from = range_from(r);
        return from ? partial_content(bytes, *from) : FakeReply::text(200, bytes);
    });
    EXPECT_EQ(download()["state"], "idle");
    EXPECT_EQ(read_file(gguf()), bytes);
    ASSERT_EQ(host.request_count(), 2u);
    EXPECT_EQ(host.requests()[0].header("range"), "bytes=2000-");
    EXPECT_FALSE(host.requests()[1].header("range").has_value());
}

TEST_F(DownloadTest, StopAndDownloadAgainNeverLeavesAModelUnlikeTheServedBytes) {
    const std::string bytes = served_bytes(256 * 1024);
    host.respond([&bytes](const testing::CapturedRequest& r) {
        const size_t from = range_from(r).value_or(0);
        FakeReply reply;
        if (from > 0) reply = partial_content(bytes, from);
        reply.body.clear();
        reply.chunks = pieces(std::string_view(bytes).substr(from), 16 * 1024, std::chrono::milliseconds(3));
        return reply;
    });
    use(bytes);
    auto consistent = [&] {
        if (std::filesystem::exists(gguf()) && std::filesystem::exists(ok())) {
            EXPECT_EQ(read_file(gguf()), bytes);
            EXPECT_EQ(read_file(ok()), ascii_lower(model.sha256));
        }
    };
    std::mt19937 gen(3);
    for (int round = 0; round < 20; ++round) {
        auto r = local("local_download", {{"modelId", "m"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(gen() % 40));
        EXPECT_TRUE(local("local_stop"));
        consistent();
    }
    // Every superseded task ends by itself.
    for (int i = 0; i < 500; ++i) {
        {
            auto guard = engine->lock.try_lock();
            if (guard && engine->fields.downloads.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    consistent();
    if (!std::filesystem::exists(ok())) EXPECT_EQ(download()["state"], "idle");
    EXPECT_EQ(read_file(gguf()), bytes);
    EXPECT_EQ(read_file(ok()), ascii_lower(model.sha256));
}

TEST_F(DownloadTest, AnEndlessBodyStopsAtTheListsSize) {
    const std::string bytes = served_bytes(1000);
    // The server's thread may make one more piece after the test has ended.
    auto served = std::make_shared<std::atomic<size_t>>(0);
    FakeReply endless;
    endless.generate = [served] {
        *served += 64 * 1024;
        return std::optional<std::string>(std::string(64 * 1024, 'x'));
    };
    host.always(endless);
    use(bytes);
    const Json end = download();
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(end["error"], "the download is larger than the model list says, so it was discarded");
    EXPECT_FALSE(std::filesystem::exists(part()));
    EXPECT_FALSE(std::filesystem::exists(gguf()));
    EXPECT_LT(served->load(), size_t{256} << 20);
}

// A host that takes the request and never answers it.
TEST_F(DownloadTest, StopEndsADownloadWaitingForTheHostAndTheNextOneStartsAtOnce) {
    host.always(FakeReply::hang_up());
    use(served_bytes(1000));
    ASSERT_TRUE(local("local_download", {{"modelId", "m"}}));
    ASSERT_TRUE(host.wait_for_requests(1));
    ASSERT_TRUE(local("local_stop"));
    EXPECT_EQ(local("local_status").value()["state"], "idle");
    // Far sooner than the 15-second limit on the answer's head.
    ASSERT_TRUE(local("local_download", {{"modelId", "m"}}));
    EXPECT_TRUE(host.wait_for_requests(2, std::chrono::seconds(5)));
    ASSERT_TRUE(local("local_stop"));
}

EngineOptions head_limited_options() {
    EngineOptions o = download_options();
    o.download_head_timeout = std::chrono::milliseconds(500);
    return o;
}

struct HeadLimitTest : DownloadTest {
    HeadLimitTest() : DownloadTest(head_limited_options()) {}
};

TEST_F(HeadLimitTest, AHostThatNeverAnswersFailsLikeOneThatCannotBeReached) {
    host.always(FakeReply::hang_up());
    use(served_bytes(1000));
    const Json end = download();
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(end["error"], "download failed: error sending request for url (" + model.url + ")");
    EXPECT_FALSE(std::filesystem::exists(part()));
    EXPECT_TRUE(host.wait_for_abandoned(1));
}

// A test authority for "localhost", written before the engine that trusts it.
struct TestAuthority {
    TestAuthority() { std::ofstream(ca) << cert.cert_pem; }
    testing::TestCertificate cert = testing::make_test_certificate("localhost");
    testing::TempDir dir;
    std::filesystem::path ca = dir / "ca.pem";
};

EngineOptions trusting(const std::filesystem::path& ca) {
    EngineOptions o = download_options();
    o.http.ca_file = ca.string();
    return o;
}

struct HttpsDownloadTest : TestAuthority, DownloadTest {
    HttpsDownloadTest() : DownloadTest(trusting(ca)) {}
    std::string tls_url(const std::string& path) const { return "https://localhost:" + std::to_string(tls.port()) + path; }
    testing::FakeProvider tls{"127.0.0.1", cert};
};

TEST_F(HttpsDownloadTest, ARedirectIsFollowedOnlyToAnotherHttpsAddress) {
    const std::string bytes = served_bytes(20 * 1024);
    host.always(FakeReply::text(200, bytes));
    tls.respond([&](const testing::CapturedRequest& r) {
        FakeReply reply = FakeReply::text(302, "");
        if (r.path() == "/to-http") reply.headers = {{"Location", host.url("/files/m.gguf")}};
        else if (r.path() == "/to-https") reply.headers = {{"Location", tls_url("/file")}};
        else reply = FakeReply::text(200, bytes);
        return reply;
    });
    model = test_model("m", tls_url("/to-http"), bytes);
    install({model});
    const Json refused = download();
    EXPECT_EQ(refused["state"], "error");
    EXPECT_EQ(refused["error"], "download failed: error following redirect for url (" + model.url + ")");
    EXPECT_EQ(host.request_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(part()));

    model.url = tls_url("/to-https");
    install({model});
    EXPECT_EQ(download()["state"], "idle");
    EXPECT_EQ(read_file(gguf()), bytes);
    EXPECT_EQ(host.request_count(), 0u);
}

TEST(DownloadTexts, ClientDescriptions) {
    EXPECT_EQ(http_status_description(404, "https://h/x"), "HTTP status client error (404 Not Found) for url (https://h/x)");
    EXPECT_EQ(http_status_description(503, "u"), "HTTP status server error (503 Service Unavailable) for url (u)");
    EXPECT_EQ(http_failure_description(HttpFailure::sending, "u"), "error sending request for url (u)");
    EXPECT_EQ(http_failure_description(HttpFailure::redirect_limit, "u"), "error following redirect for url (u)");
    EXPECT_EQ(http_failure_description(HttpFailure::redirect_refused, "u"), "error following redirect for url (u)");
    EXPECT_EQ(http_failure_description(HttpFailure::body_cut, "u"), "error decoding response body");
    EXPECT_EQ(http_failure_description(HttpFailure::setup, "u"), "builder error");
    EXPECT_EQ(os_error_text(28), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace velmora
