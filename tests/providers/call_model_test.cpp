#include "providers/call_model.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brain/turn/provider_errors.hpp"
#include "providers/anthropic.hpp"
#include "providers/openai_compat.hpp"
#include "settings/settings.hpp"
#include "support/fake_provider.hpp"
#include "support/proxy_environment.hpp"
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

Json parse(const char* text) { return parse_json(text).value(); }

Json chat_reply(const char* text, Json tool_calls = Json::array(), const char* model = "served-model") {
    Json message{{"role", "assistant"}, {"content", text}};
    if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
    return {{"model", model},
            {"choices", Json::array({{{"index", 0}, {"message", message}}})},
            {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 4}}}};
}

Json anthropic_reply(const char* text) {
    return {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"stop_reason", "end_turn"}};
}

Json service_unavailable() { return {{"error", {{"message", "The model is busy"}}}}; }

struct Outcome {
    bool ok = false;
    ModelReply reply;
    ProviderFailure failure;
};

Task<Outcome> run_call(const ProviderContext* ctx, Json settings, Json messages, Json tools, std::string system,
                       std::shared_ptr<StopSignal> stop) {
    ModelRequest request{*ctx, std::move(settings), std::move(messages), std::move(tools), std::move(system), stop};
    auto r = co_await call_model(request);
    Outcome out;
    if (r) {
        out.ok = true;
        out.reply = std::move(*r);
    } else {
        out.failure = std::move(r.error());
    }
    co_return out;
}

class CallModel : public ::testing::Test {
protected:
    CallModel() {
        ProviderEndpoints endpoints;
        endpoints.openai_chat_completions = fake.url("/v1/chat/completions");
        endpoints.anthropic_messages = fake.url("/v1/messages");
        timings.retry = waits.timing();
        ctx = std::make_unique<ProviderContext>(client, endpoints, timings, [this] { return token(); });
    }

    Task<Result<std::string>> token() { co_return std::string("cloud-token"); }

    Outcome call(Json settings, Json messages = Json::array({{{"role", "user"}, {"text", "Hello"}}}),
                 Json tools = Json::array(), std::string system = "Be brief.") {
        return run_task(rt, run_call(ctx.get(), resolve_settings(settings), std::move(messages), std::move(tools),
                                     std::move(system), stop));
    }

    Json custom_settings(const char* model = "router/model-a") {
        return {{"provider", "custom"},
                {"custom", {{"baseUrl", fake.url("/v1/")}, {"apiKey", " sk-custom-1 "}}},
                {"models", {{"custom", model}}}};
    }

    Runtime rt{2};
    FakeProvider fake;
    std::shared_ptr<HttpClient> client = HttpClient::create().value();
    RecordedWaits waits;
    ProviderTimings timings;
    std::unique_ptr<ProviderContext> ctx;
    std::shared_ptr<StopSignal> stop;
};

TEST_F(CallModel, CustomEndpointReturnsTextToolCallsAndUsage) {
    fake.reply(FakeReply::json(
        200, chat_reply("Done.", parse(R"([{"id":"call_1","type":"function",
                                            "function":{"name":"click","arguments":"{\"ref\":4}"}}])"))));
    const Outcome got = call(custom_settings(), Json::array({{{"role", "user"}, {"text", "Click it"}}}),
                             parse(R"([{"name":"click","description":"Click","parameters":{"type":"object"}}])"));
    ASSERT_TRUE(got.ok) << got.failure.message;
    EXPECT_EQ(got.reply.text, "Done.");
    ASSERT_EQ(got.reply.tool_calls.size(), 1u);
    EXPECT_EQ(got.reply.tool_calls[0].name, "click");
    EXPECT_EQ(got.reply.tool_calls[0].args, parse(R"({"ref":4})"));
    EXPECT_EQ(got.reply.usage, parse(R"({"prompt_tokens":11,"completion_tokens":4})"));
    EXPECT_EQ(got.reply.model, "served-model");
    EXPECT_FALSE(got.reply.fallback_model);

    ASSERT_EQ(fake.request_count(), 1u);
    const auto sent = fake.requests()[0];
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    EXPECT_EQ(sent.header("authorization"), "Bearer sk-custom-1");
    EXPECT_EQ(dump_json(sent.json()),
              R"({"model":"router/model-a","messages":[{"role":"system","content":"Be brief."},)"
              R"({"role":"user","content":"Click it"}],"max_tokens":8192,"tools":[{"type":"function",)"
              R"("function":{"name":"click","description":"Click","parameters":{"type":"object"}}}],"tool_choice":"auto"})");
}

TEST_F(CallModel, ServiceUnavailableOnTheFirstModelFallsBackAndSaysWhy) {
    for (int i = 0; i < 4; ++i) fake.reply(FakeReply::json(503, service_unavailable()));
    fake.reply(FakeReply::json(200, anthropic_reply("From the fallback")));
    const Outcome got = call({{"provider", "claude"}, {"keys", {{"claude", "sk-ant-api-1"}}}});
    ASSERT_TRUE(got.ok) << got.failure.message;
    EXPECT_EQ(got.reply.text, "From the fallback");
    EXPECT_EQ(got.reply.fallback_model, "claude-sonnet-4-6");
    EXPECT_EQ(got.reply.requested_model, "claude-opus-4-8");
    EXPECT_EQ(got.reply.fallback_error,
              "503 Service Unavailable — The model is busy — the provider had a temporary error. Try again shortly.");

    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].json()["model"], "claude-opus-4-8");
    EXPECT_EQ(sent[3].json()["model"], "claude-opus-4-8");
    EXPECT_EQ(sent[4].json()["model"], "claude-sonnet-4-6");
    EXPECT_EQ(sent[4].target, "/v1/messages");
    EXPECT_EQ(sent[4].header("x-api-key"), "sk-ant-api-1");
    EXPECT_EQ(waits.waits().size(), 3u);
}

TEST_F(CallModel, FallbackErrorIsTheFailureJustBeforeTheAnswer) {
    // opus: 503 four times; sonnet: 529 (not retried, but a server error); haiku answers.
    for (int i = 0; i < 4; ++i) fake.reply(FakeReply::json(503, service_unavailable()));
    fake.reply(FakeReply::json(529, {{"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}));
    fake.reply(FakeReply::json(200, anthropic_reply("third")));
    const Outcome got = call({{"provider", "claude"}, {"keys", {{"claude", "k"}}}});
    ASSERT_TRUE(got.ok) << got.failure.message;
    EXPECT_EQ(got.reply.fallback_model, "claude-haiku-4-5");
    EXPECT_EQ(got.reply.requested_model, "claude-opus-4-8");
    EXPECT_EQ(got.reply.fallback_error, "529  — Overloaded");  // 529 has no standard reason phrase
    EXPECT_EQ(fake.request_count(), 6u);
}

TEST_F(CallModel, LastCandidateFailureEndsTheCall) {
    fake.always(FakeReply::json(503, service_unavailable()));
    const Outcome got = call(custom_settings());  // custom has one candidate
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.failure.message,
              "503 Service Unavailable — The model is busy — the provider had a temporary error. Try again shortly.");
    EXPECT_EQ(fake.request_count(), 4u);
}

TEST_F(CallModel, UnauthorizedStopsAtOnceWithTheKeyHint) {
    fake.always(FakeReply::json(401, {{"error", {{"message", "invalid x-api-key"}, {"type", "authentication_error"}}}}));
    const Outcome got = call({{"provider", "claude"}, {"keys", {{"claude", "bad"}}}});
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.failure.message,
              "401 Unauthorized — invalid x-api-key — check that your API key is correct, active, and allowed to use "
              "this model.");
    EXPECT_EQ(fake.request_count(), 1u);
    EXPECT_TRUE(waits.waits().empty());
}

TEST_F(CallModel, RateLimitPerMinuteDoesNotFallBackButPerDayDoes) {
    const Json per_minute = {{"error", {{"message", "slow"}}}};
    FakeReply limited = FakeReply::json(429, per_minute, {{"retry-after", "30"}});  // above 20 s: returned at once
    fake.reply(limited);
    const Outcome minute = call({{"provider", "openai"}, {"keys", {{"openai", "k"}}}});
    ASSERT_FALSE(minute.ok);
    EXPECT_EQ(minute.failure.message.rfind("429 Too Many Requests — slow — rate limit", 0), 0u);
    EXPECT_EQ(fake.request_count(), 1u);

    const Json per_day = parse(R"({"error":{"message":"quota","details":[{"@type":"type.googleapis.com/google.rpc.QuotaFailure",
        "violations":[{"quotaId":"RequestsPerDay"}]}]}})");
    fake.reply(FakeReply::json(429, per_day));
    fake.reply(FakeReply::json(200, chat_reply("mini answers")));
    const Outcome day = call({{"provider", "openai"}, {"keys", {{"openai", "k"}}}});
    ASSERT_TRUE(day.ok) << day.failure.message;
    EXPECT_EQ(day.reply.fallback_model, "gpt-5.4-mini");
    EXPECT_EQ(fake.requests().back().json()["model"], "gpt-5.4-mini");
    EXPECT_TRUE(fake.requests().back().json().contains("reasoning_effort"));
}

TEST_F(CallModel, ReadinessFailuresSendNothing) {
    struct Case {
        Json settings;
        std::string want;
    };
    for (const auto& [settings, want] : std::vector<Case>{
             {{{"provider", "custom"}},
              "No custom endpoint URL set. Open the extension settings and enter a base URL (e.g. "
              "https://openrouter.ai/api/v1)."},
             {{{"provider", "custom"}, {"custom", {{"baseUrl", "http://x/v1"}}}},
              "No model set for the custom endpoint. Open the extension settings and enter a model id."},
             {{{"provider", "claude"}}, "No API key set for Claude (Anthropic). Open the extension settings and add your key."},
             {{{"provider", "openai"}, {"keys", {{"openai", "   "}}}},
              "No API key set for OpenAI (ChatGPT). Open the extension settings and add your key."},
             {{{"provider", "local"}}, "The local model is not running. Open the Models panel and start it first."},
             {{{"provider", "local"}, {"local", {{"port", 8080}}}}, "No model available."},
         }) {
        const Outcome got = call(settings);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.failure.message, want) << dump_json(settings);
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(CallModel, LocalWithoutAModelNameAsksForTheModelTheEngineRuns) {
    struct Case {
        Json models;
        const char* sent;
    };
    for (const auto& [models, sent] : std::vector<Case>{
             {Json::object(), "bonsai-8b"},
             {{{"local", "  "}}, "bonsai-8b"},  // what the Providers form writes for an empty field
             {{{"local", "named"}}, "named"},
         }) {
        fake.reply(FakeReply::json(200, chat_reply("local says hi")));
        const Json settings = {{"provider", "local"},
                               {"local", {{"modelId", " bonsai-8b "}, {"port", fake.port()}, {"running", true},
                                          {"apiKey", "k"}}},
                               {"models", models}};
        const Outcome got = call(settings);
        ASSERT_TRUE(got.ok) << got.failure.message;
        EXPECT_EQ(got.reply.text, "local says hi");
        EXPECT_EQ(fake.requests().back().json()["model"], sent) << dump_json(models);
    }
}

TEST_F(CallModel, CloudCallsCarryTheSessionTokenAndNoKey) {
    ProviderEndpoints endpoints;
    ProviderContext cloud(client, endpoints, timings, [this] { return token(); });
    fake.reply(FakeReply::json(200, chat_reply("cloud says hi")));
    const Json settings = resolve_settings({{"provider", "cloud"}, {"cloud", {{"baseUrl", fake.url("//")}}},
                                            {"keys", {{"cloud", "not-sent"}}}, {"temperature", 0.5}});
    const Outcome got = run_task(rt, run_call(&cloud, settings, Json::array({{{"role", "user"}, {"text", "hi"}}}),
                                              Json::array(), "", nullptr));
    ASSERT_TRUE(got.ok) << got.failure.message;
    const auto sent = fake.requests().at(0);
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    EXPECT_EQ(sent.header("authorization"), "Bearer cloud-token");
    EXPECT_EQ(dump_json(sent.json()),
              R"({"model":"avmo-large","messages":[{"role":"user","content":"hi"}],"max_tokens":8192})");
}

TEST_F(CallModel, ReplyThatIsNotJsonFailsWithASentenceNamingTheProvider) {
    fake.reply(FakeReply::text(200, "<html>oops</html>", "text/html"));
    const Outcome got = call(custom_settings());
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.failure.message,
              "The reply from the custom endpoint could not be read: it was not valid JSON. Try again, or pick a "
              "different model.");

    fake.reply(FakeReply::text(200, "{\"content\": [", "application/json"));
    const Outcome cut = call({{"provider", "claude"}, {"keys", {{"claude", "k"}}}});
    ASSERT_FALSE(cut.ok);
    EXPECT_EQ(cut.failure.message.find("parse"), std::string::npos) << "never the JSON library's words";
    EXPECT_EQ(cut.failure.message.rfind("The reply from Claude (Anthropic) could not be read", 0), 0u);
}

TEST_F(CallModel, TimeOutSentencesKeepTheLabelAsThePartWritesIt) {
    ProviderTimings quick = timings;
    quick.attempt_limit_ms = 200;
    ProviderContext impatient(client, ctx->endpoints(), quick, [this] { return token(); });
    fake.always(FakeReply::hang_up());
    const Json cloud = resolve_settings({{"provider", "cloud"}, {"cloud", {{"baseUrl", fake.url()}}}});
    const Outcome got = run_task(rt, run_call(&impatient, cloud, Json::array({{{"role", "user"}, {"text", "hi"}}}),
                                              Json::array(), "", nullptr));
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.failure.message,
              "the AI Velmora cloud did not respond within 0s. Try again, check your connection, or pick a "
              "different/faster model.");
}

// A stop pressed while a provider trickles out its error body ends the call at once, not when
// the body (or its 120 s limit) is done.
TEST_F(CallModel, StopDuringASlowErrorBodyEndsWithinASecond) {
    FakeReply slow;
    slow.status = 400;
    slow.headers = {{"content-type", "application/json"}};
    slow.chunks = {{0ms, "{\"error\": {\"message\": \"bad"}, {60000ms, " request\"}}"}};
    fake.reply(slow);
    stop = std::make_shared<StopSignal>(rt.executor());
    std::thread presser([this] {
        fake.wait_for_requests(1);
        std::this_thread::sleep_for(200ms);
        stop->fire();
    });
    const auto started = std::chrono::steady_clock::now();
    const Outcome got = call(custom_settings());
    const auto took = std::chrono::steady_clock::now() - started;
    presser.join();
    ASSERT_FALSE(got.ok);
    EXPECT_TRUE(got.failure.stopped) << got.failure.message;
    EXPECT_LT(took, 1200ms);
}

// A key pasted with a line break cannot be sent; that is for the settings, said once, never a
// network failure tried three times.
TEST_F(CallModel, AKeyWithALineBreakIsASettingsErrorSaidOnce) {
    struct Case {
        const char* provider;
        std::string key;
        const char* names;  // how the sentence names the key's provider
    };
    const std::vector<Case> cases = {
        {"openai", "sk-proj-1\nsecond line", "OpenAI"},
        {"openai", "sk-proj-1\r\nx-evil: 1", "OpenAI"},
        {"claude", "sk-ant-api-1\rrest", "Claude (Anthropic)"},
        {"claude", "sk-ant-oat-1\nrest", "Claude (Anthropic)"},  // an OAuth token goes as a bearer
        {"custom", "or-key\n2", "the custom endpoint"},
        {"local", "local\r\nkey", "the local model"},
    };
    for (const auto& c : cases) {
        Json settings = {{"provider", c.provider}, {"keys", {{c.provider, c.key}}}};
        if (std::string_view(c.provider) == "custom") {
            settings = custom_settings();
            settings["custom"]["apiKey"] = c.key;
        } else if (std::string_view(c.provider) == "local") {
            settings = {{"provider", "local"},
                        {"local", {{"port", fake.port()}, {"apiKey", c.key}}},
                        {"models", {{"local", "bonsai"}}}};
        }
        const Outcome got = call(settings);
        ASSERT_FALSE(got.ok) << c.provider;
        EXPECT_EQ(got.failure.message,
                  fmt::format("The API key for {} contains a line break, so it was not sent. Open Settings and check "
                              "that your API key is entered on one line, without line breaks.",
                              c.names));
        EXPECT_EQ(got.failure.message.find("sk-"), std::string::npos) << "the key is never shown";
        const ProviderErrorClass kind = classify_provider_error_text(got.failure.message);
        EXPECT_EQ(kind.category, "auth") << c.provider;
        EXPECT_EQ(kind.action, "open-settings") << c.provider;
        EXPECT_FALSE(is_fallback_error(got.failure)) << "the next model would be refused the same way";
        EXPECT_TRUE(waits.waits().empty()) << c.provider << ": never retried";
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(CallModel, AProviderEndpointNeverInheritsTheEnvironmentsProxy) {
    FakeProvider proxy;
    proxy.always(FakeReply::text(200, "from the proxy"));
    // 127.0.0.2 is not one of the loopback names, so only the provider rule keeps it direct.
    FakeProvider endpoint("127.0.0.2");
    endpoint.always(FakeReply::json(200, chat_reply("direct")));
    testing::ProxyEnvironment env(proxy.url());
    Json settings = custom_settings();
    settings["custom"]["baseUrl"] = endpoint.url("/v1");
    const Outcome got = call(settings);
    ASSERT_TRUE(got.ok) << got.failure.message;
    EXPECT_EQ(got.reply.text, "direct");
    EXPECT_EQ(proxy.request_count(), 0u) << "the proxy never saw the call or its key";
    ASSERT_EQ(endpoint.request_count(), 1u);
    EXPECT_EQ(endpoint.requests()[0].header("authorization"), "Bearer sk-custom-1");
}

TEST_F(CallModel, ReplyBodyThatNeverFinishesIsCutOffByTheBodyLimit) {
    ProviderTimings short_body = timings;
    short_body.body_limit_ms = 500;
    ProviderContext limited(client, ctx->endpoints(), short_body);
    FakeReply stalls;
    stalls.headers = {{"content-type", "application/json"}};
    stalls.chunks = {{0ms, "{\"choices\":"}, {60000ms, "[]}"}};
    fake.reply(stalls);
    const Outcome got = run_task(rt, run_call(&limited, resolve_settings(custom_settings()),
                                              Json::array({{{"role", "user"}, {"text", "hi"}}}), Json::array(), "", nullptr));
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.failure.message,
              "the custom endpoint started its reply but did not respond with the rest within 1s. Try again, or pick a "
              "different/faster model.");
}

TEST_F(CallModel, FiredStopGivesTheStopMarkerAndNoFallback) {
    stop = std::make_shared<StopSignal>(rt.executor());
    stop->fire();
    const Outcome got = call({{"provider", "claude"}, {"keys", {{"claude", "k"}}}});
    ASSERT_FALSE(got.ok);
    EXPECT_TRUE(got.failure.stopped);
    EXPECT_EQ(failure_text(got.failure), "Stopped.");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(CallModel, KeysTokensAndImageBodiesNeverReachTheLog) {
    const std::string key = "sk-ant-api03-VERYSECRETKEY";
    const std::string image = std::string(2000, 'Q') + "IMAGEBYTES";
    fake.reply(FakeReply::json(503, service_unavailable()));
    fake.reply(FakeReply::json(200, anthropic_reply("ok")));
    ::testing::internal::CaptureStderr();
    const Outcome got = call({{"provider", "claude"}, {"keys", {{"claude", key}}}},
                             Json::array({{{"role", "user"},
                                           {"text", "what is this"},
                                           {"images", Json::array({{{"mediaType", "image/png"}, {"data", image}}})}}}));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.ok) << got.failure.message;
    EXPECT_NE(log.find("503"), std::string::npos) << "the retry should have been logged";
    EXPECT_EQ(log.find("VERYSECRETKEY"), std::string::npos);
    EXPECT_EQ(log.find("IMAGEBYTES"), std::string::npos);
    EXPECT_EQ(log.find("QQQQ"), std::string::npos);
    EXPECT_NE(fake.requests().back().body.find("IMAGEBYTES"), std::string::npos);
}

// ---- streamed calls ----

struct Streamed {
    bool ok = false;
    ModelReply reply;
    std::string message;
    std::string text_seen;
    std::string thinking_seen;
};

Task<Streamed> run_openai_stream(const ProviderContext* ctx, ProviderParams params, Json messages) {
    Streamed out;
    StopSignal never(co_await asio::this_coro::executor);
    auto seen = std::make_shared<std::string>();
    const std::string_view no_system;
    // Named first: g++ 12 destroys a capturing lambda built inside a co_await expression twice.
    auto on_text = [seen](std::string_view p) { *seen += p; };
    auto r = co_await openai_compat_stream(*ctx, params, messages, Json::array(), no_system, on_text, never);
    out.text_seen = *seen;
    if (r) {
        out.ok = true;
        out.reply = std::move(*r);
    } else {
        out.message = failure_text(r.error());
    }
    co_return out;
}

Task<Streamed> run_anthropic_stream(const ProviderContext* ctx, ProviderParams params) {
    Streamed out;
    StopSignal never(co_await asio::this_coro::executor);
    auto text = std::make_shared<std::string>();
    auto thinking = std::make_shared<std::string>();
    const Json messages = Json::array({{{"role", "user"}, {"text", "hi"}}});
    const std::string_view no_system;
    auto on_text = [text](std::string_view p) { *text += p; };
    auto on_thinking = [thinking](std::string_view p) { *thinking += p; };
    auto r = co_await anthropic_stream(*ctx, params, messages, Json::array(), no_system, on_text, on_thinking, never);
    out.text_seen = *text;
    out.thinking_seen = *thinking;
    if (r) {
        out.ok = true;
        out.reply = std::move(*r);
    } else {
        out.message = failure_text(r.error());
    }
    co_return out;
}

TEST_F(CallModel, StreamedChatCompletionsArriveAsDeltas) {
    fake.reply(FakeReply::sse_data(
        {parse(R"({"model":"m-1","choices":[{"delta":{"content":"Hel"}}]})"),
         parse(R"({"choices":[{"delta":{"content":"lo","tool_calls":[{"index":0,"id":"c","function":{"name":"click","arguments":"{\"ref\""}}]}}]})"),
         parse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})"),
         parse(R"({"choices":[],"usage":{"prompt_tokens":1}})")},
        20ms));
    ProviderParams p = provider_params(resolve_settings(custom_settings()), "custom", "router/model-a", client);
    const Streamed got = run_task(rt, run_openai_stream(ctx.get(), p, Json::array({{{"role", "user"}, {"text", "x"}}})));
    ASSERT_TRUE(got.ok) << got.message;
    EXPECT_EQ(got.text_seen, "Hello");
    EXPECT_EQ(got.reply.text, "Hello");
    EXPECT_EQ(got.reply.model, "m-1");
    EXPECT_EQ(got.reply.usage, parse(R"({"prompt_tokens":1})"));
    ASSERT_EQ(got.reply.tool_calls.size(), 1u);
    EXPECT_EQ(got.reply.tool_calls[0].args, parse(R"({"ref":1})"));
    const Json body = fake.requests().at(0).json();
    EXPECT_EQ(body["stream"], true);
    EXPECT_FALSE(body.contains("stream_options"));  // custom endpoints may reject it
}

// The most memory this process has held so far, in kB (VmHWM); 0 when it cannot be read.
size_t peak_memory_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

Task<Streamed> run_counted_stream(const ProviderContext* ctx, ProviderParams params,
                                  std::shared_ptr<std::atomic<size_t>> seen) {
    Streamed out;
    StopSignal never(co_await asio::this_coro::executor);
    const std::string_view no_system;
    auto on_text = [seen](std::string_view p) { *seen += p.size(); };
    auto r = co_await openai_compat_stream(*ctx, params, Json::array(), Json::array(), no_system, on_text, never);
    out.ok = r.has_value();
    if (!r) out.message = failure_text(r.error());
    co_return out;
}

// 100 MB of answer text with the default caps: the stream ends at the 32 MB cap with a sentence
// naming it, the rest is never read, and memory grows by about the cap, not by the stream.
TEST_F(CallModel, AHundredMegabyteStreamEndsAtTheCapWithMemoryBounded) {
    const std::string piece =
        "data: " + dump_json(Json{{"choices", Json::array({{{"delta", {{"content", std::string(64 * 1024, 'x')}}}}})}}) +
        "\n\n";
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    FakeReply flood;
    flood.headers = {{"content-type", "text/event-stream"}};
    flood.generate = [piece, sent]() -> std::optional<std::string> {
        if (sent->load() >= (size_t{100} << 20)) return std::nullopt;
        *sent += piece.size();
        return piece;
    };
    fake.reply(flood);
    auto seen = std::make_shared<std::atomic<size_t>>(0);
    ProviderParams p = provider_params(resolve_settings(custom_settings()), "custom", "router/model-a", client);

    const size_t before = peak_memory_kb();
    const Streamed got = run_task(rt, run_counted_stream(ctx.get(), p, seen));
    const size_t after = peak_memory_kb();

    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.message,
              "The answer from the custom endpoint grew past 32 MB, so the stream was ended there. Try again, or ask for "
              "a shorter answer.");
    EXPECT_GT(seen->load(), size_t{31} << 20) << "everything up to the cap reached the page";
    EXPECT_LE(seen->load(), size_t{32} << 20);
    EXPECT_LT(sent->load(), size_t{64} << 20) << "the rest of the stream was never read";
    EXPECT_LT(after - before, size_t{128} << 10) << "kB more at the peak";
}

TEST_F(CallModel, StreamOptionsGoToEveryProviderButCustom) {
    fake.always(FakeReply::sse_data({parse(R"({"choices":[{"delta":{"content":"x"}}]})")}));
    ProviderParams p =
        provider_params(resolve_settings({{"provider", "openai"}, {"keys", {{"openai", "k"}}}}), "openai", "gpt-4.1", client);
    ASSERT_TRUE(run_task(rt, run_openai_stream(ctx.get(), p, Json::array())).ok);
    EXPECT_EQ(dump_json(fake.requests().at(0).json()["stream_options"]), R"({"include_usage":true})");
}

TEST_F(CallModel, StreamThatStallsOrCarriesAnErrorFailsInsteadOfEndingQuietly) {
    ProviderTimings quick = timings;
    quick.idle_limit_ms = 400;
    ProviderContext impatient(client, ctx->endpoints(), quick);
    ProviderParams p = provider_params(resolve_settings(custom_settings()), "custom", "router/model-a", client);

    FakeReply stall = FakeReply::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"Half\"}}]}\n\n"});
    stall.chunks.push_back({60000ms, "data: [DONE]\n\n"});
    fake.reply(stall);
    const Streamed stalled = run_task(rt, run_openai_stream(&impatient, p, Json::array()));
    EXPECT_FALSE(stalled.ok);
    EXPECT_EQ(stalled.text_seen, "Half");
    EXPECT_EQ(stalled.message,
              "the custom endpoint stopped sending in the middle of its answer and did not respond for 0s, so the "
              "answer is incomplete. Try again, or pick a different/faster model.");

    fake.reply(FakeReply::sse_data({parse(R"({"choices":[{"delta":{"content":"Half"}}]})"),
                                    parse(R"({"error":{"message":"Provider returned error","code":502}})")}));
    const Streamed errored = run_task(rt, run_openai_stream(&impatient, p, Json::array()));
    EXPECT_FALSE(errored.ok);
    EXPECT_EQ(errored.message,
              "the custom endpoint reported an error in the middle of its answer: Provider returned error.");
}

TEST_F(CallModel, StreamedAnthropicGathersThinkingTextAndTools) {
    fake.reply(FakeReply::sse({
        "event: message_start\ndata: {\"type\":\"message_start\"}\n\n",
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n",
        "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"Hmm\"}}\n\n",
        "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"signature_delta\",\"signature\":\"S\"}}\n\n",
        "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"Answer\"}}\n\n",
        "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"click\"}}\n\n",
        "data: {\"type\":\"message_stop\"}\n\n",
    }));
    ProviderParams p = provider_params(resolve_settings({{"provider", "claude"}, {"keys", {{"claude", "k"}}}}), "claude",
                                       "claude-opus-4-8", client);
    const Streamed got = run_task(rt, run_anthropic_stream(ctx.get(), p));
    ASSERT_TRUE(got.ok) << got.message;
    EXPECT_EQ(got.text_seen, "Answer");
    EXPECT_EQ(got.thinking_seen, "Hmm");
    EXPECT_EQ(dump_json(got.reply.message),
              R"({"role":"assistant","text":"Answer","toolCalls":[{"id":"t","name":"click","args":{}}],)"
              R"("thinking":[{"type":"thinking","thinking":"Hmm","signature":"S"}]})");
    EXPECT_EQ(fake.requests().at(0).json()["stream"], true);

    fake.reply(FakeReply::sse({"event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
                               "\"message\":\"Overloaded\"}}\n\n"}));
    const Streamed overloaded = run_task(rt, run_anthropic_stream(ctx.get(), p));
    EXPECT_FALSE(overloaded.ok);
    EXPECT_EQ(overloaded.message, "Claude (Anthropic) reported an error in the middle of its answer: Overloaded.");
    EXPECT_TRUE(is_fallback_error(ProviderFailure::text(overloaded.message)));
}

struct StreamedCall {
    Outcome outcome;
    std::string answer;
    std::string thinking;
};

Task<StreamedCall> run_stream_model(const ProviderContext* ctx, Json settings) {
    StreamedCall out;
    StopSignal never(co_await asio::this_coro::executor);
    StreamRequest request{*ctx, std::move(settings), Json::array({{{"role", "user"}, {"text", "Hi"}}}), Json::array(),
                          "Be brief.", never,
                          [&out](std::string_view p) { out.answer += p; },
                          [&out](std::string_view p) { out.thinking += p; }};
    auto r = co_await stream_model(request);
    out.outcome.ok = r.has_value();
    if (r) out.outcome.reply = std::move(*r);
    else out.outcome.failure = std::move(r.error());
    co_return out;
}

// The streamed call walks the candidates like the plain one, but only while the user has seen
// no answer text: a model that already wrote part of an answer is never silently replaced.
TEST_F(CallModel, StreamedCallFallsBackOnlyWhileNoAnswerTextWasShown) {
    const Json claude = resolve_settings({{"provider", "claude"}, {"keys", {{"claude", "k"}}}});
    for (int i = 0; i < 4; ++i) fake.reply(FakeReply::json(503, service_unavailable()));
    fake.reply(FakeReply::sse({
        "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"Hm\"}}\n\n",
        "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi there\"}}\n\n",
        "data: {\"type\":\"message_stop\"}\n\n"}));
    const StreamedCall fell_back = run_task(rt, run_stream_model(ctx.get(), claude));
    ASSERT_TRUE(fell_back.outcome.ok) << fell_back.outcome.failure.message;
    EXPECT_EQ(fell_back.answer, "Hi there");
    EXPECT_EQ(fell_back.thinking, "Hm");
    EXPECT_EQ(fell_back.outcome.reply.fallback_model, "claude-sonnet-4-6");
    EXPECT_EQ(fell_back.outcome.reply.requested_model, "claude-opus-4-8");
    EXPECT_EQ(fell_back.outcome.reply.fallback_error,
              "503 Service Unavailable — The model is busy — the provider had a temporary error. Try again shortly.");
    EXPECT_EQ(fake.requests().at(4).json()["stream"], true);

    // Text first, then an overload in the middle: the failure is the step's, with no second model.
    fake.reply(FakeReply::sse({
        "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Half\"}}\n\n",
        "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n"}));
    const size_t before = fake.request_count();
    const StreamedCall cut = run_task(rt, run_stream_model(ctx.get(), claude));
    EXPECT_FALSE(cut.outcome.ok);
    EXPECT_EQ(cut.answer, "Half");
    EXPECT_EQ(cut.outcome.failure.message, "Claude (Anthropic) reported an error in the middle of its answer: Overloaded.");
    EXPECT_EQ(fake.request_count(), before + 1);

    // The same overload before any text gives way to the next model.
    fake.reply(FakeReply::sse({"event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
                               "\"message\":\"Overloaded\"}}\n\n"}));
    fake.reply(FakeReply::sse({"data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
                               "\"text\":\"Second\"}}\n\n"}));
    const StreamedCall second = run_task(rt, run_stream_model(ctx.get(), claude));
    ASSERT_TRUE(second.outcome.ok) << second.outcome.failure.message;
    EXPECT_EQ(second.answer, "Second");
    EXPECT_EQ(second.outcome.reply.fallback_model, "claude-sonnet-4-6");
}

TEST_F(CallModel, StreamedCallRefusesBeforeSendingWhenTheProviderCannotBeUsed) {
    const struct {
        Json settings;
        const char* message;
    } cases[] = {
        {{{"provider", "openai"}}, "No API key set for OpenAI (ChatGPT). Open the extension settings and add your key."},
        {{{"provider", "gemini"}}, "No API key set for Google Gemini. Open the extension settings and add your key."},
        {{{"provider", "openai"}, {"openaiAuth", "chatgpt"}},
         "Not signed in to ChatGPT. Open Settings → Providers and sign in with ChatGPT."},
    };
    for (const auto& c : cases) {
        const StreamedCall got = run_task(rt, run_stream_model(ctx.get(), resolve_settings(c.settings)));
        EXPECT_FALSE(got.outcome.ok);
        EXPECT_EQ(got.outcome.failure.message, c.message) << dump_json(c.settings);
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

// ---- shared helpers ----

TEST(ModelCandidates, ConfiguredModelThenFallbacksWithoutRepeats) {
    struct Case {
        Json settings;
        const char* key;
        std::vector<std::string> want;
    };
    for (const auto& [settings, key, want] : std::vector<Case>{
             {Json::object(), "gemini", {"gemini-3.5-flash", "gemini-3.1-flash-lite", "gemini-2.5-flash-lite"}},
             {{{"models", {{"gemini", " g-x "}}}}, "gemini",
              {"g-x", "gemini-3.5-flash", "gemini-3.1-flash-lite", "gemini-2.5-flash-lite"}},
             {{{"models", {{"claude", "claude-haiku-4-5"}}}}, "claude", {"claude-haiku-4-5", "claude-sonnet-4-6"}},
             {{{"models", {{"custom", "m"}}}}, "custom", {"m"}},
             {Json::object(), "local", {}},
             {{{"openaiAuth", "chatgpt"}}, "openai", {"gpt-5.1-codex"}},
             {{{"openaiAuth", "chatgpt"}, {"models", {{"openai", "o9"}}}}, "openai", {"o9"}},
             {{{"models", {{"cloud", 5}}}}, "cloud", {"avmo-large"}},
         })
        EXPECT_EQ(model_candidates(settings, key), want) << dump_json(settings) << " " << key;
}

TEST(ResolveProvider, OnlyTheSixKeysExactly) {
    EXPECT_EQ(resolve_provider(parse(R"({"provider":"Claude"})")), "cloud");
    EXPECT_EQ(resolve_provider(parse(R"({})")), "cloud");
    EXPECT_EQ(resolve_provider(parse(R"({"provider":"local"})")), "local");
    EXPECT_EQ(provider_phrase("claude"), "OpenAI");
    EXPECT_EQ(provider_display_name("x"), "Selected provider");
}

TEST(IsFallbackError, ServerStatusesAndTemporaryWords) {
    struct Case {
        const char* message;
        bool want;
    };
    for (auto [message, want] : std::initializer_list<Case>{
             {"503 Service Unavailable", true},
             {"500", true},
             {"5000 things", false},
             {"500_x", false},
             {"50 and more", false},
             {"429 Too Many Requests — your daily/free-tier quota is used up.", true},
             {"429 Too Many Requests — rate limit or quota reached.", false},
             {"The model is OVERLOADED", true},
             {"Function call is missing a thought_signature", true},
             {"401 Unauthorized", false},
             {"OpenAI did not respond within 60s.", false},
         })
        EXPECT_EQ(is_fallback_error(ProviderFailure::text(message)), want) << message;
    EXPECT_FALSE(is_fallback_error(ProviderFailure::stop()));
}

TEST(CleanHistory, ToolEchoOnlyAssistantTextIsCleared) {
    struct Case {
        const char* text;
        bool cleared;
    };
    for (auto [text, cleared] : std::initializer_list<Case>{
             {"\n[called read_page({\"a\":1})]\r\n  [result of read_page]: some words\n\n", true},
             {"[called read_page({\"a\":1})]\n[result of read_page]: x\nAn ordinary line", false},
             {"[called read_page({})] and more words", false},
             {"[called f()]", true},
             {"[called f(]", false},
             {"[result of ]", false},
             {"   \n", false},
         }) {
        const Json out = clean_history(Json::array({{{"role", "assistant"}, {"text", text}, {"extra", 1}}}));
        EXPECT_EQ(out[0]["text"], cleared ? std::string() : std::string(text)) << text;
        EXPECT_EQ(out[0]["extra"], 1);
    }
    const Json kept = clean_history(parse(R"([
      {"role":"user","text":"[result of x]"},
      {"role":"assistant","text":"[result of x]","toolCalls":[{"id":"1"}]}])"));
    EXPECT_EQ(kept[0]["text"], "[result of x]");
    EXPECT_EQ(kept[1]["text"], "[result of x]");
}

}  // namespace
}  // namespace velmora
