#include "cloud/session.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "settings/settings.hpp"
#include "support/fake_provider.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::FakeReply;

TEST(CloudAddresses, LocalAndPrivateHostsAreTold) {
    const struct {
        const char* url;
        bool local;
    } cases[] = {
        {"http://localhost:8080", true},
        {"http://localhost/api", true},
        {"https://printer.local/status", true},
        {"http://10.1.2.3", true},
        {"https://172.31.255.1:8443/x/y", true},
        {"http://192.168.0.10", true},
        {"http://[::1]:9000", true},
        {"http://+10.0.0.1", true},
        {"http://172.15.0.1", false},
        {"http://127.0.0.2", false},
        {"http://LOCALHOST", false},
        {"https://cloud.example.com", false},
        {"http://10.0.0", false},
        {"http://10.300.0.1", false},
        {"http://-10.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_host(c.url), c.local) << c.url;
}

TEST(CloudAddresses, ATokenGoesOnlyOverHttpsOrToThisComputer) {
    const struct {
        const char* base;
        bool allowed;
    } cases[] = {
        {"https://cloud.example.com", true}, {"HTTPS://cloud.example.com", true}, {"http://127.0.0.1:4000", true},
        {"http://localhost", true},          {"http://localhost.evil.com", false}, {"http://cloud.example.com", false},
        {"http://192.168.0.10", false},      {"ftp://cloud.example.com", false},   {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cloud_token_may_go_to(c.base), c.allowed) << c.base;
}

TEST(CloudAddresses, TheBaseIsTrimmedAndFallsThroughInOrder) {
    Runtime runtime{1};
    Store store(runtime.executor(), StoreArea{}, StoreArea{});
    auto set = [&](const char* key, Json value) { store.store_write_area("local", Json{{key, std::move(value)}}); };
    EXPECT_EQ(cloud_base_url(store), kBuiltinCloudBaseUrl);
    set("cloudSession", Json{{"baseUrl", ""}, {"accessToken", "t"}});
    EXPECT_EQ(cloud_base_url(store), kBuiltinCloudBaseUrl);
    set("cloudSession", Json{{"baseUrl", "https://issuer.example"}, {"accessToken", ""}});
    EXPECT_EQ(cloud_base_url(store), kBuiltinCloudBaseUrl) << "a session without a token is none";
    set("cloudSession", Json{{"baseUrl", "https://issuer.example/"}, {"accessToken", "t"}});
    set("settings", Json{{"cloud", {{"baseUrl", "   "}}}});
    EXPECT_EQ(cloud_base_url(store), "https://issuer.example");
    set("settings", Json{{"cloud", {{"baseUrl", "  https://set.example// "}}}});
    EXPECT_EQ(cloud_base_url(store), "https://set.example");
    // The token's address stays the issuer's whatever the settings say.
    EXPECT_EQ(cloud_token_base(store), "https://issuer.example");
}

struct TokenTest : testing::CloudFixture {
    FakeProvider fake;
    std::string base = fake.url();

    Result<std::string> token() { return run(account->access_token()); }
    size_t renewals() { return fake.request_count(); }
};

TEST_F(TokenTest, AFreshTokenIsHandedOutWithoutARequest) {
    seed_session(base, 120000);
    EXPECT_EQ(token(), "old-token");
    EXPECT_EQ(renewals(), 0u);
}

TEST_F(TokenTest, ExactlyAMinuteAheadIsStaleAndADigitTextExpiryIsANumber) {
    fake.always(FakeReply::json(200, Json{{"access_token", "new-token"}, {"expires_in_seconds", 3600}}));
    write_local("cloudSession", Json{{"baseUrl", base},
                                     {"deviceId", "d"},
                                     {"accessToken", "old-token"},
                                     {"refreshToken", "r"},
                                     {"expiresAt", std::to_string(now_ms() + 3600000)}});
    EXPECT_EQ(token(), "old-token") << "an expiry written as digits counts as that number";
    seed_session(base, 60000);
    EXPECT_EQ(token(), "new-token");
    EXPECT_EQ(renewals(), 1u);
}

TEST_F(TokenTest, TenStaleCallersMakeOneRenewalAndKeepTheSessionsOtherMembers) {
    fake.always([] {
        FakeReply r = FakeReply::json(200, Json{{"access_token", "new-token"}, {"expires_in_seconds", 3600}});
        r.delay_headers = 200ms;
        return r;
    }());
    seed_session(base, 0, Json{{"label", "kept"}});
    std::vector<std::future<Result<std::string>>> callers;
    for (int i = 0; i < 10; ++i)
        callers.push_back(std::async(std::launch::async, [this] { return token(); }));
    for (auto& c : callers) EXPECT_EQ(c.get(), "new-token");
    ASSERT_EQ(renewals(), 1u);
    const auto sent = fake.requests()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/devices/token");
    EXPECT_FALSE(sent.header("authorization").has_value());
    EXPECT_EQ(dump_json(sent.json()), R"({"device_id":"0f8fad5b-d9cb-469f-a165-70867728950e","refresh_token":"refresh-1"})");

    const Json session = local("cloudSession");
    EXPECT_EQ(session["accessToken"], "new-token");
    EXPECT_EQ(session["refreshToken"], "refresh-1");
    EXPECT_EQ(session["label"], "kept");
    EXPECT_EQ(session["baseUrl"], base);
    const double left = session["expiresAt"].get<double>() - static_cast<double>(now_ms());
    EXPECT_GT(left, 3500000);
    EXPECT_LE(left, 3600000);
}

TEST_F(TokenTest, ARenewalWithoutALifetimeLastsFifteenMinutes) {
    fake.always(FakeReply::json(200, Json{{"access_token", "new-token"}}));
    seed_session(base, 0);
    EXPECT_EQ(token(), "new-token");
    const double left = local("cloudSession")["expiresAt"].get<double>() - static_cast<double>(now_ms());
    EXPECT_GT(left, 890000);
    EXPECT_LE(left, 900000);
}

TEST_F(TokenTest, EachFailureSaysWhatToDoAndKeepsOrClearsTheSession) {
    const struct {
        const char* name;
        Json extra;  // over the stale seeded session
        std::optional<FakeReply> reply;
        const char* message;
        bool kept;
    } cases[] = {
        {"demo", Json{{"demo", true}}, std::nullopt, "The demo session ended — link this computer to keep chatting.", false},
        {"no refresh token", Json{{"refreshToken", ""}}, std::nullopt,
         "Your AI Velmora link expired — link this computer again.", false},
        {"no device id", Json{{"deviceId", nullptr}}, std::nullopt,
         "Your AI Velmora link expired — link this computer again.", false},
        {"401", Json::object(), FakeReply::json(401, Json::object()),
         "Your AI Velmora link expired — link this computer again.", false},
        {"403", Json::object(), FakeReply::json(403, Json::object()),
         "Your AI Velmora link expired — link this computer again.", false},
        {"503", Json::object(), FakeReply::text(503, "busy"),
         "AI Velmora could not renew the link (503). Trying again shortly.", true},
        {"no token in the reply", Json::object(), FakeReply::json(200, Json{{"expires_in_seconds", 60}}),
         "Your AI Velmora link expired — link this computer again.", false},
        {"unreadable reply", Json::object(), FakeReply::text(200, "<html>"),
         "Your AI Velmora link expired — link this computer again.", false},
        // Never stored, nor handed to the keychain: the refresh token may bring a usable one.
        {"a 2 MiB token", Json::object(),
         FakeReply::json(200, Json{{"access_token", std::string(2 << 20, 't')}, {"expires_in_seconds", 60}}),
         "AI Velmora sent an access token longer than 16 KiB, so the link was not renewed. Trying again shortly.", true},
    };
    for (const auto& c : cases) {
        if (c.reply) fake.reply(*c.reply);
        seed_session(base, 0, c.extra);
        const auto r = token();
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.message) << c.name;
        EXPECT_EQ(local("cloudSession").is_object(), c.kept) << c.name;
        if (c.kept) EXPECT_EQ(local("cloudSession")["accessToken"], "old-token") << c.name;
    }
    store->store_remove_items("local", {"cloudSession"});
    EXPECT_EQ(token().error(), "Sign in to AI Velmora to use the cloud models.");
}

TEST_F(TokenTest, AnUnreachableCloudKeepsTheSession) {
    seed_session("http://127.0.0.1:" + std::to_string(testing::unused_port()), 0);
    const auto r = token();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Could not reach AI Velmora: ")) << r.error();
    EXPECT_TRUE(local("cloudSession").is_object());
}

TEST_F(TokenTest, AStalledRenewalEndsAtTheLimitAndTheNextCallerRenews) {
    fake.reply(FakeReply::hang_up());
    fake.always(FakeReply::json(200, Json{{"access_token", "new-token"}, {"expires_in_seconds", 3600}}));
    seed_session(base, 0);
    const auto first = token();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), "Could not reach AI Velmora: the server did not answer in time.");
    EXPECT_EQ(token(), "new-token") << "the lock was let go";
}

TEST_F(TokenTest, TheTokenGoesOnlyToTheCloudThatIssuedIt) {
    // Settings that name another cloud since the link do not get the session's token.
    FakeProvider other;
    fake.always(FakeReply::json(200, Json{{"access_token", "new-token"}, {"expires_in_seconds", 3600}}));
    seed_session(base, 0);
    write_local("settings", Json{{"cloud", {{"baseUrl", other.url()}}}});
    EXPECT_EQ(token(), "new-token");
    EXPECT_EQ(other.request_count(), 0u);
    EXPECT_EQ(local("cloudSession")["baseUrl"], base);

    // A session issued over plain http by a public name sends nothing at all.
    seed_session("http://cloud.example.com", 0);
    EXPECT_EQ(token().error(), "AI Velmora's address must start with https://.");
    seed_session("http://cloud.example.com", 3600000);
    EXPECT_EQ(token().error(), "AI Velmora's address must start with https://.");
}

TEST_F(TokenTest, ARenewalDoesNotOverwriteASessionLinkedMeanwhile) {
    fake.respond([this](const testing::CapturedRequest&) {
        // A new link lands while the old link's renewal is out.
        write_local("cloudSession", Json{{"baseUrl", base},
                                         {"deviceId", "d2"},
                                         {"accessToken", "linked-token"},
                                         {"refreshToken", "refresh-2"},
                                         {"expiresAt", now_ms() + 3600000}});
        return FakeReply::json(200, Json{{"access_token", "renewed-old"}, {"expires_in_seconds", 3600}});
    });
    seed_session(base, 0);
    EXPECT_TRUE(token().has_value());
    EXPECT_EQ(local("cloudSession")["accessToken"], "linked-token");
    EXPECT_EQ(local("cloudSession")["refreshToken"], "refresh-2");
}

}  // namespace
}  // namespace velmora
