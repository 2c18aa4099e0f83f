#include "providers/retry.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_provider.hpp"
#include "support/recorded_waits.hpp"
#include "support/run_task.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeChunk;
using testing::FakeProvider;
using testing::FakeReply;
using testing::RecordedWaits;
using testing::run_task;

// What one send_with_retry call came to, with the body of a returned response read.
struct Sent {
    bool stopped = false;
    std::string message;  // a failure's text
    int status = 0;
    std::string body;
};

struct Call {
    std::shared_ptr<HttpClient> client;
    std::string url;
    uint64_t time_limit_ms = 5000;
    std::string label = "OpenAI";
    uint32_t retries = 3;
    RetryTiming timing;
    HttpHeaders headers;
    std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
};

Task<Sent> send_call(Call call, std::shared_ptr<StopSignal> stop) {
    RequestBuilderFn builder = [client = call.client, url = call.url, headers = call.headers, builds = call.builds] {
        ++*builds;
        return OutgoingRequest{client, HttpRequest::post_json(url, Json{{"q", 1}}, headers)};
    };
    auto r = co_await send_with_retry(builder, call.time_limit_ms, call.label, call.retries, *stop, call.timing);
    Sent out;
    if (!r) {
        out.stopped = r.error().stopped;
        out.message = r.error().message;
        co_return out;
    }
    out.status = r->status();
    auto body = co_await r->read_body();
    if (body) out.body = *body;
    co_return out;
}

Task<std::string> error_message_of(HttpResponse response) {
    StopSignal never(co_await asio::this_coro::executor);
    co_return co_await provider_error_message(std::move(response), never);
}

class SendWithRetry : public ::testing::Test {
protected:
    Sent send(Call call) { return run_task(rt, send_call(std::move(call), stop)); }
    Call call_to(std::string path) {
        Call c;
        c.client = client;
        c.url = fake.url(path);
        c.timing = recorder.timing();
        return c;
    }

    Runtime rt{2};
    FakeProvider fake;
    std::shared_ptr<HttpClient> client = HttpClient::create().value();
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>(rt.executor());
    RecordedWaits recorder;
};

TEST_F(SendWithRetry, RefusedConnectionGetsThreeAttemptsWithGrowingBackOff) {
    Call c = call_to("/");
    c.url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1";
    const Sent got = send(c);
    EXPECT_EQ(*c.builds, 3);
    ASSERT_EQ(recorder.waits().size(), 2u);
    EXPECT_GE(recorder.waits()[0], 800u);
    EXPECT_LE(recorder.waits()[0], 1000u);
    EXPECT_GE(recorder.waits()[1], 1600u);
    EXPECT_LE(recorder.waits()[1], 2000u);
    EXPECT_EQ(got.message.rfind("Network error contacting OpenAI: ", 0), 0u) << got.message;
    EXPECT_NE(got.message.find(". Check your internet connection and that the endpoint is reachable."),
              std::string::npos);
}

TEST_F(SendWithRetry, ServiceUnavailableForeverReturnsTheLastResponse) {
    fake.always(FakeReply::json(503, {{"error", {{"message", "busy"}}}}));
    const Sent got = send(call_to("/v1"));
    EXPECT_EQ(fake.request_count(), 4u);
    EXPECT_EQ(recorder.waits().size(), 3u);
    EXPECT_EQ(got.status, 503);
    EXPECT_EQ(got.body, R"({"error":{"message":"busy"}})");  // the final response keeps its body
}

TEST_F(SendWithRetry, AttemptCountsFollowTheRetryBound) {
    struct Case {
        uint32_t retries;
        int refused_attempts;
        size_t status_attempts;
    };
    for (auto [retries, refused_attempts, status_attempts] :
         std::initializer_list<Case>{{0, 1, 1}, {1, 2, 2}, {2, 3, 3}, {3, 3, 4}}) {
        FakeProvider server;
        server.always(FakeReply::json(502, Json::object()));
        Call c = call_to("/");
        c.url = server.url("/v1");
        c.retries = retries;
        send(c);
        EXPECT_EQ(server.request_count(), status_attempts) << retries;

        Call refused = call_to("/");
        refused.url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/";
        refused.retries = retries;
        send(refused);
        EXPECT_EQ(*refused.builds, refused_attempts) << retries;
    }
}

TEST_F(SendWithRetry, RetryAfterSetsTheWaitOrEndsTheRetries) {
    const uint64_t now = 1'700'000'000'000;  // 2023-11-14T22:13:20Z
    struct Case {
        const char* retry_after;
        std::optional<uint64_t> wait;  // none: the response came back at once
    };
    for (auto [retry_after, wait] : std::initializer_list<Case>{
             {"20", 20000},
             {"21", std::nullopt},
             {"1.5", 1500},
             {" 2 ", 2000},
             {"-3", 0},
             {"Tue, 14 Nov 2023 22:14:20 GMT", std::nullopt},  // a minute ahead: above 20 s
             {"Tue, 14 Nov 2023 22:13:30 GMT", 10000},
             {"Mon, 13 Nov 2023 08:00:00 GMT", 0},  // in the past
         }) {
        FakeProvider server;
        server.reply(FakeReply::json(429, Json::object(), {{"retry-after", retry_after}}));
        server.reply(FakeReply::json(200, {{"ok", true}}));
        RecordedWaits waits;
        Call c = call_to("/");
        c.url = server.url("/v1");
        c.timing = waits.timing({}, [now] { return now; });
        const Sent got = send(c);
        if (wait) {
            EXPECT_EQ(server.request_count(), 2u) << retry_after;
            EXPECT_EQ(waits.waits(), std::vector<uint64_t>{*wait}) << retry_after;
            EXPECT_EQ(got.status, 200) << retry_after;
        } else {
            EXPECT_EQ(server.request_count(), 1u) << retry_after;
            EXPECT_EQ(got.status, 429) << retry_after;
        }
    }
}

TEST(RetryAfterWait, ReadsSecondsAndHttpDates) {
    const uint64_t now = 1'700'000'000'000;
    struct Case {
        const char* value;
        std::optional<uint64_t> want;
    };
    for (auto [value, want] : std::initializer_list<Case>{
             {"0", 0},
             {"2.9", 2900},
             {"abc", std::nullopt},
             {"", std::nullopt},
             {"5\x01", std::nullopt},
             {"Tue, 14 Nov 2023 22:13:21 GMT", 1000},
             {"14 Nov 2023", 0},                     // midnight, already past
             {"Nov 15 2023 00:00:00", 6400000},      // any order of day, month and year
             {"Tue, 14 Nov 2023 22:13 GMT", 0},       // seconds default to 0
             {"Tue, 14 Nov 2023 1:2:3:4 GMT", std::nullopt},
             {"Tue, Nov 2023 22:13:21 GMT", std::nullopt},  // no day
         })
        EXPECT_EQ(retry_after_wait(value, now), want) << value;
    // Two-digit years are not widened: "23" is the year 23, long past.
    EXPECT_EQ(retry_after_wait("Tuesday, 14-Nov-23 22:13:25 GMT", now), 0u);
}

TEST_F(SendWithRetry, GoogleRetryDelaySetsTheWait) {
    struct Case {
        Json details;
        std::optional<uint64_t> wait;
    };
    for (const auto& [details, wait] : std::vector<Case>{
             {Json::array({{{"retryDelay", "12.5s"}}}), 12500},
             {Json::array({{{"retryDelay", "31s"}}}), std::nullopt},
             {Json::array({{{"retryDelay", "soon"}}, {{"retryDelay", "7s"}}}), 7000},
             {Json::array({"text", {{"retryDelay", " 3s "}}}), 3000},
         }) {
        FakeProvider server;
        server.reply(FakeReply::json(429, {{"error", {{"details", details}}}}));
        server.reply(FakeReply::json(200, Json::object()));
        RecordedWaits waits;
        Call c = call_to("/");
        c.url = server.url("/v1");
        c.timing = waits.timing();
        send(c);
        if (wait) {
            EXPECT_EQ(waits.waits(), std::vector<uint64_t>{*wait}) << dump_json(details);
            EXPECT_EQ(server.request_count(), 2u);
        } else {
            EXPECT_EQ(server.request_count(), 1u) << dump_json(details);
        }
    }
}

TEST_F(SendWithRetry, PerDayQuotaIsNotRetriedAndItsMessageSaysSo) {
    const Json body = {{"error",
                        {{"code", 429},
                         {"message", "Quota exceeded"},
                         {"details", Json::array({{{"@type", "type.googleapis.com/google.rpc.QuotaFailure"},
                                                   {"violations", Json::array({{{"quotaId", "GenerateRequestsPerDayPerProject"}}})}}})}}}};
    fake.always(FakeReply::json(429, body));
    const Sent got = send(call_to("/v1"));
    EXPECT_EQ(fake.request_count(), 1u);
    ASSERT_EQ(got.status, 429);
    const std::string message =
        run_task(rt, error_message_of(HttpResponse::from_parts(429, 11, {}, "", got.body)));
    EXPECT_EQ(message,
              "429 Too Many Requests — Quota exceeded — your daily/free-tier quota is used up. Wait for it to reset, "
              "switch model or provider, or enable billing.");
}

TEST_F(SendWithRetry, StatusesOutsideTheRetryListComeBackAtOnce) {
    for (int status : {501, 400, 401, 404}) {
        FakeProvider server;
        server.always(FakeReply::json(status, Json::object()));
        Call c = call_to("/");
        c.url = server.url("/v1");
        EXPECT_EQ(send(c).status, status);
        EXPECT_EQ(server.request_count(), 1u) << status;
    }
}

TEST_F(SendWithRetry, AlreadyFiredStopNeverBuildsARequest) {
    stop->fire();
    Call c = call_to("/v1");
    const Sent got = send(c);
    EXPECT_TRUE(got.stopped);
    EXPECT_EQ(*c.builds, 0);
}

TEST_F(SendWithRetry, StopDuringABackOffReturnsAtOnce) {
    Call c = call_to("/");
    c.url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/";
    c.timing = RetryTiming{};
    c.timing.backoff = [](uint32_t) { return uint64_t{600000}; };  // ten minutes, really slept
    std::thread firer([builds = c.builds, stop = stop] {
        while (*builds == 0) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        stop->fire();
    });
    const auto started = std::chrono::steady_clock::now();
    const Sent got = send(c);
    firer.join();
    EXPECT_TRUE(got.stopped);
    EXPECT_EQ(*c.builds, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST_F(SendWithRetry, HangingServerEndsWithTheTimeOutMessage) {
    fake.always(FakeReply::hang_up());
    Call c = call_to("/v1");
    c.time_limit_ms = 500;  // rounds half up: "1s"
    c.label = "the custom endpoint";
    const Sent got = send(c);
    EXPECT_EQ(fake.request_count(), 3u);
    // The label stays as the caller wrote it.
    EXPECT_EQ(got.message,
              "the custom endpoint did not respond within 1s. Try again, check your connection, or pick a "
              "different/faster model.");
}

TEST_F(SendWithRetry, AHeaderThatMayNotBeSentIsRefusedOnceWithoutSending) {
    Call c = call_to("/v1");
    c.label = "OpenAI";
    c.headers = {{"authorization", "Bearer sk-1\nsk-2"}};
    const Sent got = send(c);
    EXPECT_EQ(got.message,
              "The API key for OpenAI contains a line break, so it was not sent. Open Settings and check that your API "
              "key is entered on one line, without line breaks.");
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_TRUE(recorder.waits().empty()) << "never retried";
    EXPECT_EQ(*c.builds, 1) << "built once, refused once";
}

TEST_F(SendWithRetry, BodyThatTricklesAfterItsHeadersDoesNotTripTheHeaderLimit) {
    FakeReply slow;
    slow.headers = {{"content-type", "application/json"}};
    for (const char* piece : {"{\"a\":", "1", ",\"b\":2", "}"}) slow.chunks.push_back({400ms, piece});
    fake.reply(slow);
    Call c = call_to("/v1");
    c.time_limit_ms = 1000;  // the body takes 1.6 s in all
    const Sent got = send(c);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, R"({"a":1,"b":2})");
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST(ProviderErrorMessage, DetailAndHintByStatusAndBody) {
    Runtime rt(1);
    const std::string html = "<html>" + std::string(500, 'x') + "</html>";
    struct Case {
        int status;
        std::string body;
        std::string want;
    };
    for (const auto& [status, body, want] : std::vector<Case>{
             {429, R"({"error":{"message":"Slow down"}})",
              "429 Too Many Requests — Slow down — rate limit or quota reached. Wait a few seconds and try again, slow "
              "down requests, or check your plan/billing."},
             {400, R"({"error":{"message":"exceeds the context size of 4096"}})",
              "400 Bad Request — exceeds the context size of 4096 — this conversation is longer than the local model's "
              "memory. Start a new chat, or switch to a cloud model for long conversations."},
             {413, R"({"error":{"message":"exceeds the context size of 4096"}})",
              "413 Payload Too Large — exceeds the context size of 4096"},
             {502, html,
              "502 Bad Gateway — " + html.substr(0, 400) + " — the provider had a temporary error. Try again shortly."},
             {400, R"({"error":"bad thing"})", R"(400 Bad Request — {"error":"bad thing"})"},
             {400, R"({"error":{"message":"","type":"invalid_request_error"}})",
              "400 Bad Request — invalid_request_error"},
             {401, "", "401 Unauthorized — check that your API key is correct, active, and allowed to use this model."},
             {404, "null",
              "404 Not Found — null — the model name may be wrong or unavailable to your key. Clear the Model field to "
              "use the default."},
             {599, "", "599 "},
         }) {
        EXPECT_EQ(run_task(rt, error_message_of(HttpResponse::from_parts(status, 11, {}, "", body))), want) << body;
    }
}

TEST(QuotaKind, ReadsPerDayAndPerMinuteQuotaIds) {
    const auto with = [](Json item) { return Json{{"error", {{"details", Json::array({std::move(item)})}}}}; };
    const std::string type = "type.googleapis.com/google.rpc.QuotaFailure";
    EXPECT_EQ(quota_kind(with({{"@type", type}, {"violations", {{{"quotaId", "RequestsPerDay"}}}}})), "per-day");
    EXPECT_EQ(quota_kind(with({{"@type", type}, {"violations", {{{"quotaId", "requests per_ day"}}}}})), "per-day");
    EXPECT_EQ(quota_kind(with({{"@type", type}, {"quotaId", "DailyLimit"}})), "per-day");
    EXPECT_EQ(quota_kind(with({{"@type", type}, {"violations", {{{"quotaId", "PerMinute"}}}}})), "per-minute");
    EXPECT_EQ(quota_kind(with({{"@type", "quotafailure"}, {"quotaId", "PerDay"}})), std::nullopt);  // case of the type
    EXPECT_EQ(quota_kind(Json{{"error", "PerDay"}}), std::nullopt);
}

TEST(RetryBackoff, DoublesWithJitterAndStopsAtTwentySeconds) {
    for (int i = 0; i < 200; ++i) {
        const uint64_t first = retry_backoff(0), third = retry_backoff(2), sixth = retry_backoff(5);
        EXPECT_GE(first, 800u);
        EXPECT_LE(first, 1000u);
        EXPECT_GE(third, 3200u);
        EXPECT_LE(third, 4000u);
        EXPECT_EQ(sixth, 20000u);
        EXPECT_EQ(retry_backoff(4000000000u), 20000u);
    }
}

}  // namespace
}  // namespace velmora
