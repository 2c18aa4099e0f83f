#include "providers/chatgpt_sign_in.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "providers/provider_sign_in.hpp"
#include "shell/store/store.hpp"
#include "support/fake_provider.hpp"
#include "support/run_task.hpp"
#include "support/store_sign_ins.hpp"
#include "util/base64.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::FakeReply;
using testing::run_task;

Json parse(const char* text) { return parse_json(text).value(); }

// A JWT whose claims are the JSON text, unsigned.
std::string jwt(const std::string& claims) { return "eyJhbGciOiJub25lIn0." + base64url_encode(claims) + ".sig"; }

Task<Result<ChatGptAccess>> ask(const ProviderContext* ctx, std::shared_ptr<StopSignal> stop) {
    co_return co_await chatgpt_auth(*ctx, *stop);
}

class ChatGptSignIn : public ::testing::Test {
protected:
    ChatGptSignIn() {
        timings.token_limit = 300ms;
        make_context();
    }

    void make_context() {
        ProviderEndpoints endpoints;
        endpoints.chatgpt_sign_in = fake.url("/issuer");
        ctx = std::make_unique<ProviderContext>(client, endpoints, timings, CloudTokenFn{},
                                                testing::store_sign_ins(rt.executor(), *store));
    }

    void store_record(Json record) { store->store_write_area("local", Json{{"chatgptAuth", std::move(record)}}); }
    Json stored() const { return store->store_get("chatgptAuth"); }

    static Json record(int64_t ms_left) {
        return {{"access", "old-access"},
                {"refresh", "r1"},
                {"expires", static_cast<int64_t>(now_ms()) + ms_left},
                {"accountID", "stored-acct"},
                {"extra", 1}};
    }

    Result<ChatGptAccess> token(std::shared_ptr<StopSignal> stop = nullptr) {
        if (!stop) stop = std::make_shared<StopSignal>(rt.executor());
        return run_task(rt, ask(ctx.get(), std::move(stop)));
    }
    std::future<Result<ChatGptAccess>> token_later(std::shared_ptr<StopSignal> stop = nullptr) {
        if (!stop) stop = std::make_shared<StopSignal>(rt.executor());
        return asio::co_spawn(asio::make_strand(rt.context()), ask(ctx.get(), std::move(stop)), asio::use_future);
    }

    Runtime rt{4};
    std::shared_ptr<Store> store = std::make_shared<Store>(rt.executor(), StoreArea{}, StoreArea{});
    FakeProvider fake;
    std::shared_ptr<HttpClient> client = HttpClient::create().value();
    ProviderTimings timings;
    std::unique_ptr<ProviderContext> ctx;
};

TEST_F(ChatGptSignIn, AFreshRecordIsUsedAndNoRefreshTokenIsNoSignIn) {
    store_record(record(10 * 60000));
    const auto got = token();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->access, "old-access");
    EXPECT_EQ(got->account_id, "stored-acct");
    for (const char* signed_out : {"null", R"({"access": "a", "expires": 99999999999999})", R"({"refresh": ""})"}) {
        store_record(parse(signed_out));
        EXPECT_EQ(token().error(), "Not signed in to ChatGPT. Open Settings → Providers and sign in with ChatGPT.");
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(ChatGptSignIn, TenStaleCallersCauseOnePostAndAllGetTheNewToken) {
    store_record(record(60000));  // exactly a minute left: stale
    FakeReply reply = FakeReply::json(200, {{"access_token", "new-access"}, {"expires_in", 3599},
                                            {"id_token", jwt(R"({"chatgpt_account_id": "acct-new"})")}});
    reply.delay_headers = 50ms;
    fake.reply(std::move(reply));
    std::vector<std::future<Result<ChatGptAccess>>> callers;
    for (int i = 0; i < 10; ++i) callers.push_back(token_later());
    for (auto& c : callers) {
        const auto got = c.get();
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->access, "new-access");
        EXPECT_EQ(got->account_id, "acct-new");
    }
    ASSERT_EQ(fake.request_count(), 1u);
    const auto sent = fake.requests()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/issuer/oauth/token");
    EXPECT_EQ(sent.header("accept"), "application/json");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.body, R"({"grant_type":"refresh_token","refresh_token":"r1","client_id":"app_Qv7Rt2Lw9Xz4Nb8Kp3Hd6Fs1"})");
}

TEST_F(ChatGptSignIn, TheClientIdSettingReplacesTheDefaultUnlessBlank) {
    for (auto [settings, want] : std::initializer_list<std::pair<const char*, const char*>>{
             {R"({"chatgptClientId": " app_mine "})", "app_mine"},
             {R"({"chatgptClientId": "  "})", "app_Qv7Rt2Lw9Xz4Nb8Kp3Hd6Fs1"},
             {R"({"chatgptClientId": 5})", "app_Qv7Rt2Lw9Xz4Nb8Kp3Hd6Fs1"},
             {R"({})", "app_Qv7Rt2Lw9Xz4Nb8Kp3Hd6Fs1"},
         })
        EXPECT_EQ(chatgpt_client_id(parse(settings)), want) << settings;
    store->store_write_area("local", Json{{"settings", parse(R"({"chatgptClientId": "app_mine"})")}});
    store_record(record(0));
    fake.reply(FakeReply::json(200, {{"access_token", "a2"}}));
    ASSERT_TRUE(token());
    EXPECT_EQ(fake.requests()[0].json()["client_id"], "app_mine");
}

TEST_F(ChatGptSignIn, TheAccountIdComesFromTheIdTokenInItsOrder) {
    struct Case {
        std::string id_token;
        const char* want;
    };
    const std::vector<Case> cases = {
        {jwt(R"({"chatgpt_account_id": "top", "https://api.openai.com/auth": {"chatgpt_account_id": "ns"},
                 "organizations": [{"id": "org"}]})"),
         "top"},
        {jwt(R"({"chatgpt_account_id": "", "https://api.openai.com/auth": {"chatgpt_account_id": "ns"},
                 "organizations": [{"id": "org"}]})"),
         "ns"},
        {jwt(R"({"organizations": [{"id": "org"}, {"id": "second"}]})"), "org"},
        {jwt(R"({"organizations": [{"id": 42}]})"), "42"},
        {jwt(R"({"organizations": [null, {"id": "second"}]})"), "stored"},
        {jwt(R"({"organizations": []})"), "stored"},
        {jwt("{\"chatgpt_account_id\": \"\xc3\xa9t\xc3\xa9\"}"), "\xc3\xa9t\xc3\xa9"},
        // base64url alphabet and padding: claims whose encoding holds "-" and "_" and needs "=".
        {jwt(R"({"chatgpt_account_id":"?>?>~~"})"), "?>?>~~"},
        {"", "stored"},
        {"onepiece", "stored"},
        {"head..sig", "stored"},
        {"head.!!!notbase64.sig", "stored"},
        {"head." + base64url_encode("not json") + ".sig", "stored"},
        {"head." + base64url_encode("[1,2]") + ".sig", "stored"},
        {"head." + base64url_encode("\xff\xfe{}") + ".sig", "stored"},
    };
    for (const auto& c : cases) EXPECT_EQ(chatgpt_account_id(c.id_token, "stored"), c.want) << c.id_token;
    EXPECT_EQ(chatgpt_account_id("x", ""), "");
    EXPECT_NE(base64url_encode(R"({"chatgpt_account_id":"?>?>~~"})").find_first_of("-_"), std::string::npos);
}

TEST_F(ChatGptSignIn, ARefreshWritesExactlyTheFourMembers) {
    store_record(record(-1000));
    fake.reply(FakeReply::json(200, {{"access_token", "a2"}, {"refresh_token", "r2"}, {"expires_in", 10}}));
    const auto before = static_cast<int64_t>(now_ms());
    const auto got = token();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->account_id, "stored-acct");  // no id_token: the stored one is kept
    const Json s = stored();
    std::vector<std::string> keys;
    for (auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"access", "refresh", "expires", "accountID"}));
    EXPECT_EQ(s["refresh"], "r2");
    ASSERT_TRUE(s["expires"].is_number_integer());
    EXPECT_GE(s["expires"].get<int64_t>(), before + 10000);

    // Without a rotated refresh token the old one stays.
    store_record(record(-1000));
    fake.reply(FakeReply::json(200, {{"access_token", "a3"}}));
    ASSERT_TRUE(token());
    EXPECT_EQ(stored()["refresh"], "r1");
}

TEST_F(ChatGptSignIn, ARefusedRefreshSaysTheSignInExpiredAndLeavesTheRecord) {
    const std::vector<FakeReply> refusals = {
        FakeReply::json(401, parse(R"({"error": "invalid_grant"})")),
        FakeReply::json(400, parse(R"({"access_token": "ignored"})")),
        FakeReply::text(200, "not json"),
        FakeReply::json(200, parse(R"({"access_token": ""})")),
    };
    for (const auto& reply : refusals) {
        store_record(record(0));
        const Json before = stored();
        fake.reply(reply);
        EXPECT_EQ(token().error(), "Your ChatGPT sign-in expired. Open Settings → Providers and sign in again.");
        EXPECT_EQ(dump_json(stored()), dump_json(before));
    }
}

TEST_F(ChatGptSignIn, AnUnreachableOrStalledEndpointSaysSoAndFreesTheLock) {
    ProviderEndpoints endpoints;
    endpoints.chatgpt_sign_in = "http://127.0.0.1:" + std::to_string(testing::unused_port());
    SignInRecords records;
    records.load = [this](std::string_view key) { return store->store_get(key); };
    records.save = [](std::string_view, Json) {};
    const ProviderContext refused(client, endpoints, timings, CloudTokenFn{},
                                  std::make_shared<SignIns>(rt.executor(), std::move(records)));
    store_record(record(0));
    auto stop = std::make_shared<StopSignal>(rt.executor());
    const auto unreachable = run_task(rt, ask(&refused, stop));
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().rfind("Could not reach OpenAI sign-in (", 0), 0u) << unreachable.error();
    EXPECT_TRUE(unreachable.error().ends_with("). Check your connection.")) << unreachable.error();

    // A stalled endpoint: the first caller gives up at the limit, the one waiting behind it goes on.
    fake.reply(FakeReply::hang_up());
    fake.reply(FakeReply::json(200, {{"access_token", "after-the-stall"}}));
    auto first = token_later();
    ASSERT_TRUE(fake.wait_for_requests(1));
    auto second = token_later();
    const auto stalled = first.get();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), "Could not reach OpenAI sign-in (no answer within 0.3 seconds). Check your connection.");
    const auto next = second.get();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->access, "after-the-stall");
}

TEST_F(ChatGptSignIn, ACallerThatGivesUpFreesTheLock) {
    timings.token_limit = 60s;
    make_context();
    store_record(record(0));
    fake.reply(FakeReply::hang_up());
    fake.reply(FakeReply::json(200, {{"access_token", "a2"}}));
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

}  // namespace
}  // namespace velmora
