#include "providers/provider_sign_in.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "providers/chatgpt_sign_in.hpp"
#include "shell/store/secret_vault.hpp"
#include "shell/store/store.hpp"
#include "shell/store/store_file.hpp"
#include "support/fake_provider.hpp"
#include "support/fake_secret_vault.hpp"
#include "support/run_task.hpp"
#include "support/store_sign_ins.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedRequest;
using testing::FakeProvider;
using testing::FakeReply;
using testing::run_task;

std::string jwt(const std::string& claims) { return "eyJhbGciOiJub25lIn0." + base64url_encode(claims) + ".sig"; }

// Form fields of a body by name.
std::string form_field(const std::string& body, std::string_view name) {
    return url_query_param("?" + body, name).value_or("");
}

TEST(Pkce, VerifierChallengeAndQueryParameters) {
    // The example of the PKCE standard.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const Pkce a = make_pkce(), b = make_pkce();
    EXPECT_EQ(a.verifier.size(), 43u);  // 32 bytes, base64url without padding
    EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_EQ(a.challenge, pkce_challenge(a.verifier));
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");

    const std::string url = "http://localhost:1455/auth/callback?code=a%2Fb+c&state=s1&empty=#frag";
    EXPECT_EQ(url_query_param(url, "code"), "a/b c");
    EXPECT_EQ(url_query_param(url, "state"), "s1");
    EXPECT_EQ(url_query_param(url, "empty"), "");
    EXPECT_EQ(url_query_param(url, "frag"), std::nullopt);
    EXPECT_EQ(url_query_param("http://x/no-query", "code"), std::nullopt);
}

// An issuer on loopback: the authorisation address answers 302 to the redirect with a code and
// the state (or a wrong one), and the token endpoint gives tokens only for the verifier of the
// challenge it was shown.
struct FakeIssuer {
    FakeProvider server;
    std::mutex mutex;
    std::string challenge;
    std::string authorize_query;
    bool wrong_state = false;
    bool refuse = false;
    Json tokens;

    FakeIssuer() {
        server.respond([this](const CapturedRequest& r) { return answer(r); });
    }

    FakeReply answer(const CapturedRequest& r) {
        std::lock_guard lock(mutex);
        if (r.method == "GET") {
            authorize_query = r.target;
            challenge = url_query_param(r.target, "code_challenge").value_or("");
            const std::string state = wrong_state ? "not-the-state" : url_query_param(r.target, "state").value_or("");
            FakeReply redirect;
            redirect.status = 302;
            redirect.headers = {{"Location", url_query_param(r.target, "redirect_uri").value_or("") +
                                                 "?code=code-1&state=" + percent_encode_all(state)}};
            return redirect;
        }
        const bool verified = form_field(r.body, "grant_type") == "authorization_code" &&
                              form_field(r.body, "code") == "code-1" &&
                              pkce_challenge(form_field(r.body, "code_verifier")) == challenge;
        if (refuse || !verified) return FakeReply::json(400, {{"error", "invalid_grant"}});
        return FakeReply::json(200, tokens);
    }
};

// Stands in for the sign-in window: loads the authorisation address and captures where it
// redirects, without following it.
Task<Result<std::string>> follow_authorize(std::shared_ptr<HttpClient> http, std::string url, std::string redirect) {
    HttpRequest request;
    request.url = std::move(url);
    auto response = co_await http->send(std::move(request));
    if (!response) co_return fail(std::move(response.error()));
    const std::string location = response->header("location").value_or("");
    if (!location.starts_with(redirect)) co_return fail("The sign-in window was closed.");
    co_return location;
}

Task<Result<std::string>> closed_window() { co_return fail("The sign-in window was closed."); }

class ProviderSignIn : public ::testing::Test {
protected:
    ProviderSignIn() {
        opened = open_store(rt.executor(), StoreOpenOptions{tmp / "data", std::nullopt, vault, 10ms});
        ProviderEndpoints endpoints;
        endpoints.chatgpt_sign_in = issuer.server.url("/issuer");
        endpoints.google_authorize = issuer.server.url("/google/auth");
        endpoints.google_token = issuer.server.url("/google/token");
        ProviderTimings timings;
        timings.token_limit = 2s;
        ctx = std::make_unique<ProviderContext>(client, endpoints, timings, CloudTokenFn{},
                                                testing::store_sign_ins(rt.executor(), *opened.store));
        window = [http = client](std::string url, std::string redirect) {
            return follow_authorize(http, std::move(url), std::move(redirect));
        };
    }

    static Task<Result<void>> sign_in_task(const ProviderContext* ctx, const OpenSignInWindow* window,
                                           std::string provider) {
        co_return co_await provider_sign_in(*ctx, *window, std::move(provider));
    }
    Result<void> sign_in(std::string provider) { return run_task(rt, sign_in_task(ctx.get(), &window, provider)); }

    std::string file_text() {
        store_flush(*opened.store);
        return testing::read_text_file(tmp / "data" / kStoreFileName);
    }

    Runtime rt{4};
    testing::TempDir tmp;
    std::shared_ptr<testing::FakeSecretVault> vault = std::make_shared<testing::FakeSecretVault>();
    OpenedStore opened;
    FakeIssuer issuer;
    std::shared_ptr<HttpClient> client = HttpClient::create().value();
    std::unique_ptr<ProviderContext> ctx;
    OpenSignInWindow window;
};

TEST_F(ProviderSignIn, ChatGptRecordLandsInTheKeychainWithOnlyTheMarkerInTheFile) {
    issuer.tokens = {{"access_token", "acc-1"},
                     {"refresh_token", "ref-1"},
                     {"expires_in", 3600},
                     {"id_token", jwt(R"({"https://api.openai.com/auth": {"chatgpt_account_id": "acct-9"}})")}};
    const auto got = sign_in("chatgpt");
    ASSERT_TRUE(got) << got.error();

    const Json record = opened.store->store_get("chatgptAuth");
    std::vector<std::string> keys;
    for (auto& [k, v] : record.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"access", "refresh", "expires", "accountID"}));
    EXPECT_EQ(record["access"], "acc-1");
    EXPECT_EQ(record["refresh"], "ref-1");
    EXPECT_EQ(record["accountID"], "acct-9");

    const std::string text = file_text();
    EXPECT_EQ(text, R"({"chatgptAuth":)" + dump_json(Json(std::string(kVaultMarker))) + "}");
    EXPECT_EQ(text.find("acc-1"), std::string::npos);
    ASSERT_TRUE(vault->entry("chatgptAuth"));
    EXPECT_EQ(parse_json(*vault->entry("chatgptAuth")).value()["refresh"], "ref-1");

    // What the issuer was asked: the authorisation code flow with S256, our client and redirect.
    const std::string& asked = issuer.authorize_query;
    EXPECT_EQ(asked.rfind("/issuer/oauth/authorize?", 0), 0u) << asked;
    EXPECT_EQ(url_query_param(asked, "response_type"), "code");
    EXPECT_EQ(url_query_param(asked, "client_id"), "app_Qv7Rt2Lw9Xz4Nb8Kp3Hd6Fs1");
    EXPECT_EQ(url_query_param(asked, "redirect_uri"), "http://localhost:1455/auth/callback");
    EXPECT_EQ(url_query_param(asked, "code_challenge_method"), "S256");
    EXPECT_EQ(url_query_param(asked, "scope"), "openid profile email offline_access");
    const auto sent = issuer.server.requests().back();
    EXPECT_EQ(sent.target, "/issuer/oauth/token");
    EXPECT_EQ(form_field(sent.body, "client_id"), "app_Qv7Rt2Lw9Xz4Nb8Kp3Hd6Fs1");
    EXPECT_EQ(form_field(sent.body, "redirect_uri"), "http://localhost:1455/auth/callback");

    // The record is one chatgpt_auth then uses as it is.
    StopSignal never(rt.executor());
    const auto access = run_task(rt, chatgpt_auth(*ctx, never));
    ASSERT_TRUE(access) << access.error();
    EXPECT_EQ(access->account_id, "acct-9");
}

TEST_F(ProviderSignIn, GoogleAsksForOfflineAccessAndKeepsTheClientFields) {
    opened.store->store_write_area("local", Json{{"settings",
                                                  {{"googleClientId", "gcid"},
                                                   {"googleClientSecret", "gsecret"},
                                                   {"googleProject", "proj-1"}}}});
    issuer.tokens = {{"access_token", "g-acc"}, {"refresh_token", "g-ref"}, {"expires_in", 3599}};
    const auto got = sign_in("google");
    ASSERT_TRUE(got) << got.error();
    const Json record = opened.store->store_get("googleAuth");
    std::vector<std::string> keys;
    for (auto& [k, v] : record.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"access", "refresh", "expires", "project", "clientId", "clientSecret"}));
    EXPECT_EQ(record["refresh"], "g-ref");
    EXPECT_EQ(record["project"], "proj-1");
    EXPECT_EQ(record["clientSecret"], "gsecret");
    EXPECT_EQ(url_query_param(issuer.authorize_query, "access_type"), "offline");
    EXPECT_EQ(url_query_param(issuer.authorize_query, "client_id"), "gcid");
    const auto sent = issuer.server.requests().back();
    EXPECT_EQ(sent.target, "/google/token");
    EXPECT_EQ(form_field(sent.body, "client_secret"), "gsecret");
    EXPECT_EQ(file_text().find("g-ref"), std::string::npos);
    EXPECT_TRUE(vault->entry("googleAuth"));
}

TEST_F(ProviderSignIn, FailuresStoreNothingAndAnswerTheirSentence) {
    issuer.tokens = {{"access_token", "acc-1"}, {"refresh_token", "ref-1"}};
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* provider;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"wrong state", [&] { issuer.wrong_state = true; }, "chatgpt", std::string(kSignInStateMismatchText)},
        {"refused exchange", [&] { issuer.refuse = true; }, "chatgpt", "ChatGPT sign-in failed: invalid_grant"},
        {"no refresh token", [&] { issuer.tokens.erase("refresh_token"); }, "chatgpt",
         "ChatGPT gave no refresh token, so the sign-in would not last. Try again."},
        {"no Google client", [] {}, "google",
         "Enter the Google OAuth client ID in Settings → Providers before signing in with Google."},
        {"unknown provider", [] {}, "claude", "Unknown sign-in provider: choose ChatGPT or Google."},
    };
    for (const auto& c : cases) {
        issuer.wrong_state = issuer.refuse = false;
        issuer.tokens = {{"access_token", "acc-1"}, {"refresh_token", "ref-1"}};
        c.arrange();
        const auto got = sign_in(c.provider);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.want) << c.name;
        EXPECT_TRUE(opened.store->store_get("chatgptAuth").is_null()) << c.name;
        EXPECT_TRUE(opened.store->store_get("googleAuth").is_null()) << c.name;
    }
    // The window's own sentence is the answer when nothing was captured.
    window = [](std::string, std::string) { return closed_window(); };
    EXPECT_EQ(sign_in("chatgpt").error(), "The sign-in window was closed.");
    EXPECT_EQ(file_text().find("Auth"), std::string::npos);
    EXPECT_FALSE(vault->entry("chatgptAuth"));
}

}  // namespace
}  // namespace velmora
