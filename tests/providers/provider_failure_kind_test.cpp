#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brain/turn/agent_turn.hpp"
#include "brain/turn/provider_errors.hpp"
#include "providers/call_model.hpp"
#include "providers/context.hpp"
#include "settings/settings.hpp"
#include "support/fake_provider.hpp"
#include "support/recorded_waits.hpp"
#include "support/run_task.hpp"

namespace velmora {
namespace {

using testing::FakeProvider;
using testing::FakeReply;
using testing::RecordedWaits;
using testing::run_task;

using Kind = ProviderFailureKind;

Task<ProviderFailure> failure_of(const ProviderContext* ctx, std::string url, std::shared_ptr<StopSignal> stop) {
    const RequestBuilderFn builder = [client = ctx->client(), url] {
        return OutgoingRequest{client, HttpRequest::post_json(url, Json{{"q", 1}})};
    };
    auto r = co_await send_for_reply(*ctx, builder, "OpenAI", *stop);
    if (r) co_return ProviderFailure::text("(answered)");
    co_return std::move(r.error());
}

Task<ModelReply> reply_of(const ProviderContext* ctx, Json settings) {
    Json messages = Json::array();
    messages.push_back(Json{{"role", "user"}, {"text", "Hi"}});
    ModelRequest request{*ctx, std::move(settings), std::move(messages), Json::array(), "", nullptr};
    auto r = co_await call_model(request);
    if (!r) co_return ModelReply{};
    co_return std::move(*r);
}

TEST(ProviderFailureKind, SetWhereTheReplyIsReadAndReadAsTheSentenceWas) {
    Runtime rt{2};
    FakeProvider fake;
    RecordedWaits waits;
    ProviderTimings timings;
    timings.retries = 0;
    timings.attempt_limit_ms = 300;
    timings.retry = waits.timing();
    const ProviderContext ctx(HttpClient::create().value(), {}, timings);
    const auto run = [&](std::string url, bool fire = false) {
        auto stop = std::make_shared<StopSignal>(rt.executor());
        if (fire) stop->fire();
        return run_task(rt, failure_of(&ctx, std::move(url), stop));
    };

    // Each status from a real reply of the fake, and the two failures without one.
    struct Read {
        std::optional<int> status;  // none: refused, or no answer in time
        Kind want;
    };
    for (const auto& [status, want] : std::vector<Read>{
             {400, Kind::none},  {401, Kind::auth},   {402, Kind::quota},  {403, Kind::auth},
             {404, Kind::not_found}, {409, Kind::none}, {429, Kind::rate_limited}, {451, Kind::none},
             {500, Kind::server}, {503, Kind::server}, {529, Kind::server}, {599, Kind::server},
         }) {
        fake.reply(FakeReply::json(*status, {{"error", {{"message", "Overloaded"}}}}));
        const ProviderFailure got = run(fake.url("/v1"));
        EXPECT_EQ(got.kind, want) << *status << ": " << got.message;
        EXPECT_FALSE(got.stopped) << *status;
        EXPECT_EQ(got.message.rfind(std::to_string(*status), 0), 0u) << got.message;
        EXPECT_EQ(got.kind, failure_kind_of_status(*status));
    }
    fake.reply(FakeReply::hang_up());
    EXPECT_EQ(run(fake.url("/v1")).kind, Kind::network) << "no status line in time";
    EXPECT_EQ(run("http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1").kind, Kind::network);
    const ProviderFailure stopped = run(fake.url("/v1"), true);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.kind, Kind::stopped);
    EXPECT_FALSE(is_fallback_error(stopped));

    // The answer of a fallback model carries the kind of the failure it stood in for.
    ProviderEndpoints endpoints;
    endpoints.anthropic_messages = fake.url("/v1/messages");
    const ProviderContext claude(ctx.client(), endpoints, timings);
    fake.reply(FakeReply::json(503, {{"error", {{"message", "busy"}}}}));
    fake.reply(FakeReply::json(200, {{"content", Json::array({{{"type", "text"}, {"text", "hi"}}})},
                                     {"stop_reason", "end_turn"}}));
    const ModelReply fell_back =
        run_task(rt, reply_of(&claude, resolve_settings({{"provider", "claude"}, {"keys", {{"claude", "k"}}}})));
    EXPECT_TRUE(fell_back.fallback_model);
    EXPECT_EQ(fell_back.fallback_kind, Kind::server);

    // Every reader gives with the kind what it gives for the sentence alone, the words inside a
    // status included.
    struct Case {
        Kind kind;
        std::string message;
        bool falls_back;
        std::string category;
        std::string reason;
    };
    const std::string rate_hint =
        " — rate limit or quota reached. Wait a few seconds and try again, slow down requests, or check your "
        "plan/billing.";
    const std::string daily_hint =
        " — your daily/free-tier quota is used up. Wait for it to reset, switch model or provider, or enable billing.";
    const std::string key_hint = " — check that your API key is correct, active, and allowed to use this model.";
    const std::string server_hint = " — the provider had a temporary error. Try again shortly.";
    const std::vector<Case> cases = {
        {Kind::rate_limited, "429 Too Many Requests — Slow down" + rate_hint, false, "rate-limit", " (rate-limited)"},
        {Kind::rate_limited, "429 Too Many Requests — The model is overloaded" + rate_hint, true, "rate-limit",
         " (rate-limited)"},
        {Kind::rate_limited, "429 Too Many Requests — Quota exceeded" + daily_hint, true, "quota",
         " (free-tier quota used up for that model)"},
        {Kind::rate_limited, "429 Too Many Requests — Quota exceeded, limit: 0" + rate_hint, false, "rate-limit",
         " (free-tier quota used up for that model)"},
        {Kind::none, "451 Unavailable For Legal Reasons — Not here", true, "generic",
         " (provider temporarily overloaded)"},
        {Kind::none, "400 Bad Request — thought_signature is missing", true, "generic", ""},
        {Kind::server, "503 Service Unavailable — The model is busy" + server_hint, true, "server",
         " (provider temporarily overloaded)"},
        {Kind::server, "529  — Overloaded", true, "server", " (provider temporarily overloaded)"},
        {Kind::server, "599 ", true, "server", " (provider temporarily overloaded)"},
        {Kind::server, "500 Internal Server Error — No API key was given", true, "no-key",
         " (provider temporarily overloaded)"},
        {Kind::server, "502 Bad Gateway — rate limit of the upstream hit", true, "rate-limit", " (rate-limited)"},
        {Kind::server, "503 Service Unavailable — daily/free-tier quota reached", true, "quota",
         " (free-tier quota used up for that model)"},
        {Kind::auth, "401 Unauthorized" + key_hint, false, "auth", ""},
        {Kind::auth, "403 Forbidden — Model unavailable in your region" + key_hint, true, "auth",
         " (provider temporarily overloaded)"},
        {Kind::auth, "401 Unauthorized — Your credit balance is too low", false, "billing", ""},
        {Kind::quota, "402 Payment Required — Top up", false, "billing", ""},
        {Kind::not_found,
         "404 Not Found — null — the model name may be wrong or unavailable to your key. Clear the Model field to use "
         "the default.",
         true, "generic", " (model not found for your key)"},
        {Kind::network,
         "OpenAI did not respond within 60s. Try again, check your connection, or pick a different/faster model.",
         false, "server", " (provider temporarily overloaded)"},
        {Kind::network,
         "Network error contacting OpenAI: Couldn't connect to server. Check your internet connection and that the "
         "endpoint is reachable.",
         false, "network", ""},
        {Kind::network,
         "OpenAI started its reply but did not respond with the rest within 120s. Try again, or pick a "
         "different/faster model.",
         false, "server", " (provider temporarily overloaded)"},
        // Without a status: a stream's error event, or a sentence made before any request.
        {Kind::none, "Overloaded", true, "server", " (provider temporarily overloaded)"},
        {Kind::none, "The model is under high demand right now.", true, "generic", ""},
        {Kind::none, "503 Service Unavailable — busy", true, "server", " (provider temporarily overloaded)"},
        {Kind::none, "No API key set for OpenAI. Open the extension settings and add your key.", false, "no-key", ""},
    };
    for (const auto& c : cases) {
        const ProviderFailure failure = ProviderFailure::text(c.message, c.kind);
        EXPECT_EQ(is_fallback_error(failure), c.falls_back) << c.message;
        EXPECT_EQ(is_fallback_error(failure), is_fallback_error(ProviderFailure::text(c.message))) << c.message;
        EXPECT_EQ(classify_provider_error_text(c.kind, c.message).category, c.category) << c.message;
        EXPECT_EQ(classify_provider_error_text(c.kind, c.message).action,
                  classify_provider_error_text(c.message).action)
            << c.message;
        EXPECT_EQ(classify_provider_error_text(c.message).category, c.category) << c.message;
        EXPECT_EQ(provider_error_event(c.kind, c.message), provider_error_event(c.message)) << c.message;
        EXPECT_EQ(fallback_reason(c.kind, c.message), c.reason) << c.message;
        EXPECT_EQ(fallback_reason(c.message), c.reason) << c.message;
    }
}

}  // namespace
}  // namespace velmora
