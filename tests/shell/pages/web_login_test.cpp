#include "shell/pages/web_login.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "shell/store/store.hpp"
#include "support/run_task.hpp"

namespace velmora {
namespace {

using testing::run_task;

TEST(GoTargetPath, OnlyAPlainPathOnTheConsoleHostIsTaken) {
    struct Case { const char* query; const char* want; };
    for (auto [query, want] : std::initializer_list<Case>{
             {"", "/app"},
             {"path=", "/app"},
             {"path", "/app"},
             {"path=app", "/app"},
             {"path=//elsewhere", "/app"},
             {"path=%2F%2Felsewhere", "/app"},
             {"path=/\\elsewhere.example", "/app"},
             {"path=%2F%5Celsewhere.example", "/app"},
             {"path=/%2Felsewhere.example", "/app"},
             {"path=/%5Celsewhere.example", "/app"},
             {"path=/%252F%252Felsewhere.example", "/app"},
             {"path=/%09/elsewhere.example", "/app"},
             {"path=%2F%0A%2Felsewhere.example", "/app"},
             {"path=%2Fapp%2Fmeetings", "/app/meetings"},
             {"path=/app/devices", "/app/devices"},
             {"path=/app/a+b", "/app/a+b"},
             {"path=/app/usage?range=30d", "/app/usage?range=30d"},
             {"path=/app/caf%C3%A9", "/app/caf\xc3\xa9"},
             {"path=/app/bad%FF", "/app/bad\xef\xbf\xbd"},
             {"xpath=/app/billing", "/app"},
             {"other=1&path=/app/billing", "/app/billing"},
             {"path=/app/one&path=/app/two", "/app/one"},
             {"path=//evil&path=/app/two", "/app"},
         })
        EXPECT_EQ(go_target_path(query), want) << query;
}

std::string between(const std::string& s, const std::string& from, const std::string& to) {
    const size_t a = s.find(from);
    if (a == std::string::npos) return {};
    const size_t b = s.find(to, a + from.size());
    return b == std::string::npos ? std::string() : s.substr(a + from.size(), b - a - from.size());
}

std::string header(const SchemeResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return {};
}

TEST(GoRedirectPage, AddressCannotEndTheScriptOrTheAttributes) {
    const auto r = go_redirect_page("https://c.example/x?a=1&b=</script><b>\"'");
    const std::string& page = r.body;
    EXPECT_EQ(between(page, "location.replace(", ")</script>"),
              "\"https://c.example/x?a=1\\u0026b=\\u003c/script\\u003e\\u003cb\\u003e\\\"'\"");
    EXPECT_EQ(between(page, "content=\"0;url=", "\">"),
              "https://c.example/x?a=1&amp;b=&lt;/script&gt;&lt;b&gt;&quot;&#39;");
    EXPECT_EQ(between(page, "<a href=\"", "\" style"), "https://c.example/x?a=1&amp;b=&lt;/script&gt;&lt;b&gt;&quot;&#39;");
    EXPECT_EQ(page.find("</script><b>"), std::string::npos);
}

TEST(GoRedirectPage, ScriptRunsOnlyWithThisPagesNonce) {
    const auto a = go_redirect_page("https://c.example/app");
    const auto b = go_redirect_page("https://c.example/app");
    const std::string nonce = between(a.body, "<script nonce=\"", "\">");
    ASSERT_EQ(nonce.size(), 24u);
    EXPECT_NE(nonce, between(b.body, "<script nonce=\"", "\">"));
    EXPECT_EQ(header(a, "content-security-policy"),
              "default-src 'none'; script-src 'nonce-" + nonce +
                  "'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; "
                  "frame-ancestors 'none'");
    EXPECT_EQ(header(a, "content-type"), "text/html; charset=utf-8");
    EXPECT_NE(a.body.find("<title>Opening your workspace\xe2\x80\xa6</title>"), std::string::npos);
}

struct FakeCloud : CloudSession {
    std::string base = "https://cloud.test";
    Result<std::string> login = fail("This computer is not linked to an AI Velmora account.");
    std::vector<std::pair<std::string, std::string>> asked;
    std::string cloud_base_url() override { return base; }
    Task<Result<std::string>> cloud_web_login_url(std::string b, std::string path) override {
        asked.emplace_back(b, path);
        co_return login;
    }
};

std::string target_of(const SchemeResponse& r) { return between(r.body, "location.replace(\"", "\")"); }

TEST(GoRedirect, OpensTheOneTimeLoginForThePathAndKeepsItOutOfHistory) {
    Runtime rt(1);
    auto cloud = std::make_shared<FakeCloud>();
    cloud->login = std::string("https://cloud.test/web-login?t=one-use&next=%2Fapp%2Fmeetings");
    const auto r = run_task(rt, go_redirect_response("path=%2Fapp%2Fmeetings", cloud));
    ASSERT_EQ(cloud->asked.size(), 1u);
    EXPECT_EQ(cloud->asked[0], std::make_pair(std::string("https://cloud.test"), std::string("/app/meetings")));
    EXPECT_EQ(target_of(r), "https://cloud.test/web-login?t=one-use\\u0026next=%2Fapp%2Fmeetings");
    EXPECT_TRUE(is_one_time_login_url("https://cloud.test/web-login?t=one-use&next=%2Fapp%2Fmeetings"));
    EXPECT_TRUE(is_one_time_login_url("HTTPS://cloud.test/web-login?t=one-use&next=%2Fapp%2Fmeetings"));
    EXPECT_FALSE(is_one_time_login_url("https://cloud.test/app/meetings"));
}

TEST(GoRedirect, FallsBackToThePlainConsoleAddress) {
    Runtime rt(1);
    struct Case { const char* why; std::shared_ptr<FakeCloud> cloud; std::string want; };
    auto unlinked = std::make_shared<FakeCloud>();
    auto script = std::make_shared<FakeCloud>();
    script->login = std::string("javascript:alert(1)");
    std::vector<Case> cases = {
        {"no cloud link", nullptr, std::string(kBuiltinCloudBaseUrl) + "/app/devices"},
        {"web login failed", unlinked, "https://cloud.test/app/devices"},
        {"not a web address", script, "https://cloud.test/app/devices"},
    };
    for (auto& c : cases) {
        const auto r = run_task(rt, go_redirect_response("path=/app/devices", c.cloud));
        EXPECT_EQ(target_of(r), c.want) << c.why;
        EXPECT_FALSE(is_one_time_login_url(c.want)) << c.why;
    }
}

// The /go page before the cloud link exists: the user's own cloud address, no one-time login.
TEST(GoRedirect, UsesTheCloudAddressOfTheSettings) {
    Runtime rt(1);
    boost::asio::io_context io;
    Store store(io.get_executor(), StoreArea{}, StoreArea{});
    store.store_set_key("settings", Json{{"cloud", {{"baseUrl", "https://my.cloud.example"}}}});
    const auto r = run_task(rt, go_redirect_response("path=/app/devices", std::make_shared<StoredCloudSession>(store)));
    EXPECT_EQ(target_of(r), "https://my.cloud.example/app/devices");
}

}  // namespace
}  // namespace velmora
