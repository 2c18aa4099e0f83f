#include "providers/sign_in_tokens.hpp"

#include <chrono>
#include <initializer_list>

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include "platform/net/http_client.hpp"
#include "support/fake_provider.hpp"
#include "support/run_task.hpp"
#include "util/text.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

constexpr TokenRequestTexts kTexts{"Could not reach the issuer", "Sign-in failed"};

Task<Result<Json>> post_to(std::shared_ptr<HttpClient> client, std::string url, TokenFormFields fields,
                           std::chrono::milliseconds limit) {
    StopSignal stop(co_await asio::this_coro::executor);
    co_return co_await google_token_request(*client, std::move(url), std::move(fields), kTexts, stop, limit);
}

Task<void> fire_after(std::shared_ptr<StopSignal> stop, std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    stop->fire();
}

// The stop fires once the request is on its way.
Task<Result<Json>> post_and_stop(std::shared_ptr<HttpClient> client, std::string url) {
    auto stop = std::make_shared<StopSignal>(co_await asio::this_coro::executor);
    asio::co_spawn(co_await asio::this_coro::executor, fire_after(stop, 20ms), asio::detached);
    co_return co_await google_token_request(*client, std::move(url), {}, kTexts, *stop);
}

class TokenRequest : public ::testing::Test {
protected:
    Result<Json> request(const TokenFormFields& fields, std::chrono::milliseconds limit = 20s) {
        return testing::run_task(runtime, post_to(http, fake.url("/token"), fields, limit));
    }

    Runtime runtime{2};
    std::shared_ptr<HttpClient> http = HttpClient::create().value();
    testing::FakeProvider fake;
};

TEST_F(TokenRequest, PostsTheFieldsFormEncodedInTheirOrder) {
    fake.reply(FakeReply::json(200, Json{{"access_token", "a1"}, {"expires_in", 60}}));
    const auto reply = request({{"grant_type", "refresh_token"}, {"refresh_token", "r/1 +x"}, {"client_secret", ""}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["access_token"], "a1");
    const auto sent = fake.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(percent_decode(sent.body), "grant_type=refresh_token&refresh_token=r/1 +x&client_secret=");
    EXPECT_EQ(sent.body.find_first_of(" /+"), std::string::npos) << sent.body;
}

TEST_F(TokenRequest, AReplyWithoutATokenFailsWithItsDetail) {
    struct Case {
        int status;
        const char* body;
        const char* error;
    };
    for (auto [status, body, error] : std::initializer_list<Case>{
             {400, R"({"error": "invalid_grant", "error_description": "Token revoked"})", "Sign-in failed: Token revoked"},
             {400, R"({"error": "invalid_grant"})", "Sign-in failed: invalid_grant"},
             {400, "not json", "Sign-in failed: 400"},
             {400, R"({"error": "", "error_description": null})", "Sign-in failed: 400"},
             {200, R"({"token_type": "bearer"})", "Sign-in failed: 200"},
             {200, R"({"access_token": ""})", "Sign-in failed: 200"},
             {503, R"({"error": 17})", "Sign-in failed: 17"},
         }) {
        fake.reply(FakeReply::text(status, body, "application/json"));
        const auto reply = request({{"grant_type", "refresh_token"}});
        ASSERT_FALSE(reply.has_value()) << body;
        EXPECT_EQ(reply.error(), error) << body;
    }
}

TEST_F(TokenRequest, NoAnswerFailsWithTheUnreachableText) {
    const std::string nobody = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/token";
    const auto refused = testing::run_task(runtime, post_to(http, nobody, {}, 20s));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Could not reach the issuer: ")) << refused.error();
    EXPECT_TRUE(refused.error().ends_with(".") && !refused.error().ends_with("..")) << refused.error();

    fake.always(FakeReply::hang_up());
    const auto stalled = request({}, 150ms);
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error(), "Could not reach the issuer: no answer within 0.15 seconds.");
    EXPECT_TRUE(fake.wait_for_abandoned(1));
}

TEST_F(TokenRequest, TheCallersStopEndsIt) {
    fake.always(FakeReply::hang_up());
    const auto stopped = testing::run_task(runtime, post_and_stop(http, fake.url("/token")));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "Could not reach the issuer: the request was stopped.");
}

TEST(SignInRecordFields, TheRefreshTokenAndTheExpiry) {
    struct RefreshCase {
        const char* reply;
        const char* record;
        const char* kept;
    };
    for (auto [reply, record, kept] : std::initializer_list<RefreshCase>{
             {R"({"refresh_token": "rotated"})", R"({"refresh": "old"})", R"("rotated")"},
             {R"({"refresh_token": ""})", R"({"refresh": "old"})", R"("old")"},
             {R"({})", R"({"refresh": {"odd": 1}})", R"({"odd":1})"},
             {R"({})", R"({})", "null"},
             {R"("not an object")", R"(5)", "null"},
         })
        EXPECT_EQ(dump_json(auth_refresh_token(parse_json(reply).value(), parse_json(record).value())), kept) << reply;

    struct ExpiryCase {
        const char* expires_in;
        double lifetime_ms;
    };
    for (auto [expires_in, lifetime_ms] : std::initializer_list<ExpiryCase>{
             {"3599", 3599000}, {R"("120")", 120000}, {"0", 3600000}, {"null", 3600000}, {R"("soon")", 3600000},
             {R"("")", 3600000}, {"-10", -10000}}) {
        const double before = static_cast<double>(now_ms());
        const Json expires = expiry_from_expires_in(parse_json(expires_in).value());
        const double after = static_cast<double>(now_ms());
        ASSERT_TRUE(expires.is_number()) << expires_in;
        EXPECT_TRUE(expires.is_number_integer()) << expires_in;
        EXPECT_GE(expires.get<double>(), before + lifetime_ms) << expires_in;
        EXPECT_LE(expires.get<double>(), after + lifetime_ms) << expires_in;
    }
}

}  // namespace
}  // namespace velmora
