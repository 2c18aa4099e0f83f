#include "providers/google_sign_in.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "providers/call_model.hpp"
#include "providers/gemini.hpp"
#include "providers/sign_in_tokens.hpp"
#include "providers/transcription.hpp"
#include "settings/settings.hpp"
#include "shell/store/store.hpp"
#include "support/fake_provider.hpp"
#include "support/recorded_waits.hpp"
#include "support/run_task.hpp"
#include "support/store_sign_ins.hpp"
#include "util/text.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::FakeReply;
using testing::RecordedWaits;
using testing::run_task;

Json parse(const char* text) { return parse_json(text).value(); }

// A form body read back as "name=value" lines in their order.
std::string form_fields(const std::string& body) {
    std::string out;
    size_t at = 0;
    while (at <= body.size()) {
        size_t end = body.find('&', at);
        if (end == std::string::npos) end = body.size();
        const std::string field = body.substr(at, end - at);
        const size_t eq = field.find('=');
        out += percent_decode(field.substr(0, eq)) + "=" +
               (eq == std::string::npos ? "" : percent_decode(field.substr(eq + 1))) + "\n";
        at = end + 1;
    }
    return out;
}

Task<Result<GoogleAccess>> ask_token(const ProviderContext* ctx, std::shared_ptr<StopSignal> stop) {
    co_return co_await google_access_token(*ctx, *stop);
}

// The sign-in over a real store, with the token endpoint on the fake server.
class GoogleSignIn : public ::testing::Test {
protected:
    GoogleSignIn() {
        timings.retry = waits.timing();
        timings.token_limit = 300ms;
        make_context();
    }

    void make_context() {
        ProviderEndpoints endpoints;
        endpoints.google_token = fake.url("/token");
        endpoints.gemini_api = fake.url();
        ctx = std::make_unique<ProviderContext>(client, endpoints, timings, CloudTokenFn{},
                                                testing::store_sign_ins(rt.executor(), *store));
    }

    void store_record(Json record) { store->store_write_area("local", Json{{"googleAuth", std::move(record)}}); }
    Json stored() const { return store->store_get("googleAuth"); }

    // A record whose access token runs out in `ms_left` milliseconds.
    static Json record(int64_t ms_left, Json extra = Json::object()) {
        Json r{{"access", "old-access"},
               {"refresh", "r1"},
               {"expires", static_cast<int64_t>(now_ms()) + ms_left},
               {"project", "billing-proj"},
               {"clientId", "cid"},
               {"clientSecret", "secret"},
               {"extra", 1}};
        for (auto& [k, v] : extra.items()) r[k] = v;
        return r;
    }

    Result<GoogleAccess> token(std::shared_ptr<StopSignal> stop = nullptr) {
        if (!stop) stop = std::make_shared<StopSignal>(rt.executor());
        return run_task(rt, ask_token(ctx.get(), std::move(stop)));
    }
    std::future<Result<GoogleAccess>> token_later(std::shared_ptr<StopSignal> stop = nullptr) {
        if (!stop) stop = std::make_shared<StopSignal>(rt.executor());
        return asio::co_spawn(asio::make_strand(rt.context()), ask_token(ctx.get(), std::move(stop)), asio::use_future);
    }

    static FakeReply token_reply(Json body) { return FakeReply::json(200, std::move(body)); }

    Runtime rt{4};
    std::shared_ptr<Store> store = std::make_shared<Store>(rt.executor(), StoreArea{}, StoreArea{});
    FakeProvider fake;
    std::shared_ptr<HttpClient> client = HttpClient::create().value();
    RecordedWaits waits;
    ProviderTimings timings;
    std::unique_ptr<ProviderContext> ctx;
};

TEST_F(GoogleSignIn, FreshnessNeedsMoreThanAMinuteLeft) {
    struct Case {
        const char* record;
        bool fresh;
    };
    for (auto [record, fresh] : std::initializer_list<Case>{
             {R"({"access": "a", "expires": 1060000})", false},
             {R"({"access": "a", "expires": 1060001})", true},
             {R"({"access": "a", "expires": "1060001"})", true},
             {R"({"access": "", "expires": 9999999})", false},
             {R"({"expires": 9999999})", false},
             {R"({"access": "a"})", false},
             {R"({"access": "a", "expires": 0})", false},
             {R"("a")", false},
             {R"(null)", false},
         })
        EXPECT_EQ(token_fresh(parse(record), 1000000), fresh) << record;
}

TEST_F(GoogleSignIn, AFreshRecordIsUsedAsItIsAndNoRecordIsNoSignIn) {
    store_record(record(10 * 60000));
    const auto got = token();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->access, "old-access");
    EXPECT_EQ(got->project, "billing-proj");
    EXPECT_EQ(fake.request_count(), 0u);

    for (const char* signed_out : {R"(null)", R"({"access": "a", "expires": 99999999999999})", R"({"refresh": ""})"}) {
        store_record(parse(signed_out));
        EXPECT_EQ(token().error(), "Not signed in to Google. Open Settings → Providers and sign in with Google.")
            << signed_out;
    }
    const ProviderContext none(client);
    auto stop = std::make_shared<StopSignal>(rt.executor());
    EXPECT_EQ(run_task(rt, ask_token(&none, stop)).error(), std::string(kNotSignedInToGoogleText));
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(GoogleSignIn, TenCallersOnAStaleRecordCauseOneRefreshAndAllGetTheNewToken) {
    store_record(record(60000));  // exactly a minute left: stale
    FakeReply reply = token_reply({{"access_token", "new-access"}, {"expires_in", 3599}});
    reply.delay_headers = 50ms;  // keeps the lock held while the others arrive
    fake.reply(std::move(reply));
    std::vector<std::future<Result<GoogleAccess>>> callers;
    for (int i = 0; i < 10; ++i) callers.push_back(token_later());
    for (auto& c : callers) {
        const auto got = c.get();
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->access, "new-access");
        EXPECT_EQ(got->project, "billing-proj");
    }
    ASSERT_EQ(fake.request_count(), 1u);
    const auto sent = fake.requests()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/token");
    EXPECT_EQ(sent.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(form_fields(sent.body), "grant_type=refresh_token\nrefresh_token=r1\nclient_id=cid\nclient_secret=secret\n");
}

TEST_F(GoogleSignIn, TheRefreshRewritesTheRecordKeepingItsOtherMembers) {
    struct Case {
        const char* reply;
        const char* refresh;    // stored afterwards
        int64_t lifetime_ms;    // of the new access token
    };
    for (auto [reply, refresh, lifetime_ms] : std::initializer_list<Case>{
             {R"({"access_token": "a2", "expires_in": 3599})", "r1", 3599000},
             {R"({"access_token": "a2"})", "r1", 3600000},
             {R"({"access_token": "a2", "expires_in": 0, "refresh_token": ""})", "r1", 3600000},
             {R"({"access_token": "a2", "expires_in": "soon"})", "r1", 3600000},
             {R"({"access_token": "a2", "expires_in": 10, "refresh_token": "r2"})", "r2", 10000},
         }) {
        store_record(record(-1000));
        fake.reply(token_reply(parse(reply)));
        const auto before = static_cast<int64_t>(now_ms());
        const auto got = token();
        const auto after = static_cast<int64_t>(now_ms());
        ASSERT_TRUE(got) << got.error() << " " << reply;
        EXPECT_EQ(got->access, "a2");
        const Json s = stored();
        std::vector<std::string> keys;
        for (auto& [k, v] : s.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"access", "refresh", "expires", "project", "clientId", "clientSecret",
                                                  "extra"}))
            << reply;
        EXPECT_EQ(s["access"], "a2");
        EXPECT_EQ(s["refresh"], refresh) << reply;
        EXPECT_EQ(s["extra"], 1);
        ASSERT_TRUE(s["expires"].is_number_integer()) << reply;
        EXPECT_GE(s["expires"].get<int64_t>(), before + lifetime_ms) << reply;
        EXPECT_LE(s["expires"].get<int64_t>(), after + lifetime_ms) << reply;
    }
    // A record without a client secret still sends the field, empty; missing members are added.
    store_record(parse(R"({"refresh": "r9", "clientId": "c9"})"));
    fake.reply(token_reply(parse(R"({"access_token": "a9"})")));
    ASSERT_TRUE(token());
    EXPECT_EQ(form_fields(fake.requests().back().body),
              "grant_type=refresh_token\nrefresh_token=r9\nclient_id=c9\nclient_secret=\n");
    EXPECT_EQ(token()->project, "");
    std::vector<std::string> keys;
    const Json renewed = stored();
    for (auto& [k, v] : renewed.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"refresh", "clientId", "access", "expires"}));
}

TEST_F(GoogleSignIn, ARefusedRefreshSaysWhyAndLeavesTheRecord) {
    struct Case {
        FakeReply reply;
        const char* want;
    };
    const std::vector<Case> cases = {
        {FakeReply::json(400, parse(R"({"error": "invalid_grant", "error_description": "Token has been revoked."})")),
         "Google sign-in failed: Token has been revoked."},
        {FakeReply::json(400, parse(R"({"error": "invalid_grant"})")), "Google sign-in failed: invalid_grant"},
        {FakeReply::text(400, "<html>Bad Request</html>"), "Google sign-in failed: 400"},
        {FakeReply::json(400, parse(R"({"error": "", "error_description": null})")), "Google sign-in failed: 400"},
        {FakeReply::json(200, parse(R"({"token_type": "Bearer"})")), "Google sign-in failed: 200"},
    };
    for (const auto& c : cases) {
        store_record(record(0));
        const Json before = stored();
        fake.reply(c.reply);
        const auto got = token();
        ASSERT_FALSE(got) << c.want;
        EXPECT_EQ(got.error(), c.want);
        EXPECT_EQ(dump_json(stored()), dump_json(before)) << c.want;
    }
}

TEST_F(GoogleSignIn, AStalledTokenEndpointFreesTheLockAfterTheLimit) {
    store_record(record(0));
    fake.reply(FakeReply::hang_up());
    fake.reply(token_reply(parse(R"({"access_token": "after-the-stall"})")));
    auto first = token_later();
    ASSERT_TRUE(fake.wait_for_requests(1));
    auto second = token_later();
    const auto stalled = first.get();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().substr(0, 41), "Could not reach Google to finish sign-in:");
    EXPECT_EQ(stalled.error().back(), '.');
    const auto next = second.get();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->access, "after-the-stall");
    EXPECT_EQ(fake.request_count(), 2u);
}

// A refresh that was out when the person signed out, or signed in again with another account,
// must not write its record back over what they did.
TEST_F(GoogleSignIn, ARefreshInFlightNeverUndoesASignOutOrANewSignIn) {
    struct Case { const char* name; std::optional<Json> meanwhile; };
    for (const auto& c : std::initializer_list<Case>{{"signed out", std::nullopt},
                                                     {"signed in again", Json{{"access", "other"}, {"refresh", "r2"}}}}) {
        store_record(record(0));
        FakeReply reply = token_reply({{"access_token", "late-access"}, {"expires_in", 3599}});
        reply.delay_headers = 300ms;
        fake.reply(std::move(reply));
        timings.token_limit = 5s;
        make_context();
        const size_t sent = fake.request_count();
        auto refreshing = token_later();
        ASSERT_TRUE(fake.wait_for_requests(sent + 1)) << c.name;
        if (c.meanwhile) store_record(*c.meanwhile);
        else store->store_remove_items("local", {"googleAuth"});
        const auto got = refreshing.get();
        ASSERT_TRUE(got) << c.name << ": " << got.error();  // the call that asked still gets its token
        if (c.meanwhile) EXPECT_EQ(dump_json(stored()), dump_json(*c.meanwhile)) << c.name;
        else EXPECT_TRUE(stored().is_null()) << c.name;
    }
    // A caller that was waiting for the lock when the sign-out came refreshes nothing.
    store_record(record(0));
    FakeReply slow = token_reply({{"access_token", "first"}, {"expires_in", 3599}});
    slow.delay_headers = 300ms;
    fake.reply(std::move(slow));
    const size_t before = fake.request_count();
    auto holder = token_later();
    ASSERT_TRUE(fake.wait_for_requests(before + 1));
    auto waiter = token_later();
    store->store_remove_items("local", {"googleAuth"});
    EXPECT_TRUE(holder.get());
    const auto refused = waiter.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string(kNotSignedInToGoogleText));
    EXPECT_EQ(fake.request_count(), before + 1);
    EXPECT_TRUE(stored().is_null());
}

TEST_F(GoogleSignIn, ACallerThatGivesUpFreesTheLock) {
    timings.token_limit = 60s;  // only the stop can end the first call
    make_context();
    store_record(record(0));
    fake.reply(FakeReply::hang_up());
    fake.reply(token_reply(parse(R"({"access_token": "a2"})")));
    auto stop = std::make_shared<StopSignal>(rt.executor());
    auto gives_up = token_later(stop);
    ASSERT_TRUE(fake.wait_for_requests(1));
    auto waits_for_the_lock = token_later();
    stop->fire();
    EXPECT_FALSE(gives_up.get());
    const auto got = waits_for_the_lock.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->access, "a2");
}

// ---- Gemini in Google mode ----

Task<Result<HttpHeaders>> headers_of(const ProviderContext* ctx, ProviderParams params,
                                     std::shared_ptr<StopSignal> stop) {
    co_return co_await gemini_auth_headers(*ctx, params, *stop);
}

std::string dump_headers(const HttpHeaders& headers) {
    std::string out;
    for (const auto& h : headers) out += h.name + ": " + h.value + "\n";
    return out;
}

TEST_F(GoogleSignIn, GeminiSendsTheBearerTokenAndTheProjectOnlyWhenSet) {
    ProviderParams p;
    p.provider = "gemini";
    p.geminiAuth = "google";
    p.apiKey = "unused-key";
    auto stop = std::make_shared<StopSignal>(rt.executor());
    struct Case {
        Json project;
        const char* want;
    };
    for (const auto& [project, want] : std::vector<Case>{
             {"billing-proj", "content-type: application/json\nauthorization: Bearer old-access\n"
                              "x-goog-user-project: billing-proj\n"},
             {"", "content-type: application/json\nauthorization: Bearer old-access\n"},
             {nullptr, "content-type: application/json\nauthorization: Bearer old-access\n"},
         }) {
        store_record(record(10 * 60000, {{"project", project}}));
        const auto got = run_task(rt, headers_of(ctx.get(), p, stop));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(dump_headers(*got), want) << project;
    }
    p.geminiAuth = "apikey";
    EXPECT_EQ(dump_headers(run_task(rt, headers_of(ctx.get(), p, stop)).value()),
              "content-type: application/json\nx-goog-api-key: unused-key\n");
    p.geminiAuth = "google";
    p.provider = "claude";
    EXPECT_EQ(run_task(rt, headers_of(ctx.get(), p, stop)).value().back().name, "x-goog-api-key");

    // Signed out: the sentence, and nothing is sent.
    store_record(nullptr);
    p.provider = "gemini";
    EXPECT_EQ(run_task(rt, headers_of(ctx.get(), p, stop)).error(), std::string(kNotSignedInToGoogleText));
    EXPECT_EQ(fake.request_count(), 0u);
}

Task<Result<std::string>> transcribe_on(const ProviderContext* ctx, Json settings) {
    co_return co_await transcribe_audio(*ctx, std::move(settings), "UklGRg==", "audio/wav");
}

Task<ProviderResult<ModelReply>> call_on(const ProviderContext* ctx, Json settings) {
    ModelRequest request{*ctx, std::move(settings), parse(R"([{"role": "user", "text": "Hi"}])"), Json::array(), "",
                         nullptr};
    co_return co_await call_model(request);
}

TEST_F(GoogleSignIn, ChatAndTranscriptionRefreshTheSignInAndSendTheNewToken) {
    store_record(record(0));
    fake.reply(token_reply(parse(R"({"access_token": "fresh-access", "expires_in": 3600})")));
    const Json reply{{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", "Heard."}}})}}}}})}};
    fake.reply(FakeReply::json(200, reply));
    fake.reply(FakeReply::json(200, reply));
    const Json settings = resolve_settings({{"provider", "gemini"}, {"geminiAuth", "google"}});

    const auto transcript = run_task(rt, transcribe_on(ctx.get(), settings));
    ASSERT_TRUE(transcript) << transcript.error();
    EXPECT_EQ(*transcript, "Heard.");
    const auto chat = run_task(rt, call_on(ctx.get(), settings));
    ASSERT_TRUE(chat) << chat.error().message;
    EXPECT_EQ(chat->text, "Heard.");

    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].target, "/token");
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(sent[i].target, "/v1beta/models/gemini-3.5-flash:generateContent");
        EXPECT_EQ(sent[i].header("authorization"), "Bearer fresh-access");
        EXPECT_EQ(sent[i].header("x-goog-user-project"), "billing-proj");
        EXPECT_FALSE(sent[i].header("x-goog-api-key"));
    }

    // A refused refresh is the call's failure, in its own words, and no model is asked.
    store_record(record(0));
    fake.reply(FakeReply::json(400, parse(R"({"error": "invalid_grant"})")));
    const auto refused = run_task(rt, call_on(ctx.get(), settings));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Google sign-in failed: invalid_grant");
    EXPECT_EQ(fake.request_count(), 4u);
}

}  // namespace
}  // namespace velmora
