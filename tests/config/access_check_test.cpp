// Who may call which command: the compiled table, and decisions for the callers that exist.
#include "config/access_check.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/golden.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"

namespace velmora {
namespace {

using testing::read_text_file;

// A change of access rights must show up in review as a change of this file
// (VELMORA_UPDATE_GOLDEN=1 rewrites it): the manifests, every grant and both scope tables as the
// build resolved them. Its grants part is what the program compiled, read back.
TEST(AccessGrants, ResolvedDataMatchesTheReviewedGoldenFile) {
    const std::string review = read_text_file(VELMORA_ACCESS_REVIEW);
    ASSERT_FALSE(review.empty());
    EXPECT_TRUE(testing::matches_golden("tests/config/access_grants.golden", review));
    const std::string compiled = describe_grant_table(access_grants());
    EXPECT_TRUE(review.ends_with("## grants\n" + compiled)) << compiled;
}

struct Case {
    const char* command;
    const char* webview;
    const char* window;
    const char* url;
    bool allowed;
};

TEST(AccessCheck, DecidesEachKindOfCaller) {
    const char* shell = "ql://localhost/app/renderer/shell.html";
    const char* panel = "ql://localhost/app/sidepanel.html";
    const char* options = "ql://localhost/app/options.html";
    const char* site = "https://example.com/article?x=1#top";
    for (const auto& c : std::initializer_list<Case>{
             // The program's own pages in the trusted views.
             {"storage_get", "sidebar", "main", panel, true},
             {"storage_get", "main", "main", shell, true},
             {"storage_set", "options", "options", options, true},
             {"port_connect", "options", "elsewhere", options, true},  // admitted by the view's label alone
             {"tabs_send_message", "sidebar", "main", panel, false},
             {"tabs_capture_active", "sidebar", "main", panel, false},
             {"context_menus_sync", "main", "main", shell, false},
             {"page_bridge", "sidebar", "main", panel, false},
             // A trusted label that does not show one of the program's pages.
             {"storage_get", "main", "main", site, false},
             {"storage_get", "sidebar", "main", "http://ql.localhost/app/sidepanel.html", false},
             {"storage_get", "sidebar", "main", "ql://evil.example/app/sidepanel.html", false},
             {"storage_get", "options", "options", "about:blank", false},
             {"storage_get", "main", "main", "", false},
             {"storage_get", "Main", "main", shell, false},
             // Web pages in the tab views: the page bridge and nothing else.
             {"page_bridge", "tab-3", "main", site, true},
             {"page_bridge", "tab-0", "main", "http://user@example.com:8080/login", true},
             {"page_bridge", "tab-", "main", site, true},
             {"page_bridge", "tab-0", "main", "HTTPS://EXAMPLE.COM/", true},
             {"storage_get", "tab-3", "main", site, false},
             {"port_post", "tab-1", "main", site, false},
             {"plugin:window|set_focus", "tab-3", "main", site, false},
             // The program's own pages shown in a tab get nothing, not even the bridge.
             {"page_bridge", "tab-0", "main", "ql://localhost/newtab", false},
             {"storage_get", "tab-0", "main", "ql://localhost/newtab", false},
             {"page_bridge", "tab-0", "main", "about:blank", false},
             {"page_bridge", "tab-0", "main", "data:text/html,<script>x</script>", false},
             {"page_bridge", "tab-0", "main", "file:///etc/passwd", false},
             {"page_bridge", "tab-0", "main", "ftp://example.com/", false},
             // Any view of the window "main" passes for the bridge (its handler then refuses
             // everything but tabs); "options" and the sign-in window never do.
             {"page_bridge", "main", "main", site, true},
             {"page_bridge", "options", "options", site, false},
             {"page_bridge", "oauth", "oauth", site, false},
             {"storage_get", "oauth", "oauth", site, false},
             // A provider's first sign-in: the options window only.
             {"provider_sign_in", "options", "options", options, true},
             {"provider_sign_in", "sidebar", "main", panel, false},
             {"provider_sign_in", "main", "main", shell, false},
             {"provider_sign_in", "tab-1", "main", site, false},
             {"provider_sign_in", "tab-1", "main", options, false},
             {"provider_sign_in", "oauth", "oauth", site, false},
             {"memory_delete", "options", "options", options, true},
             {"memory_delete", "sidebar", "main", panel, false},
             {"app_copy_diagnostics", "options", "options", options, true},
             {"app_copy_diagnostics", "tab-1", "main", site, false},
             // Platform commands: the trusted views' own pages only, never the tab views.
             {"plugin:window|set_focus", "options", "options", options, true},
             {"plugin:window|close", "options", "options", options, false},
             {"plugin:event|listen", "tab-0", "main", "ql://localhost/newtab", false},
             {"plugin:event|listen", "sidebar", "main", site, false},
             {"plugin:opener|open_url", "tab-2", "main", site, false},
             {"plugin:opener|open_url", "sidebar", "main", panel, true},
             {"plugin:app|webshell_version", "main", "main", shell, true},
             // Commands no grant names, from anywhere.
             {"plugin:opener|open_path", "main", "main", shell, false},
             {"plugin:dialog|open", "options", "options", options, false},
             {"plugin:notification|notify", "sidebar", "main", panel, false},
             {"plugin:global-shortcut|register", "main", "main", shell, false},
             // Keys no table holds.
             {"plugin:window|set_focus|x", "main", "main", shell, false},
             {"plugin:foo", "main", "main", shell, false},
             {"storage_gte", "main", "main", shell, false},
             {"plugin:http", "main", "main", shell, false},
             {"", "main", "main", shell, false},
         }) {
        EXPECT_EQ(access_decision(access_grants(), Caller{c.command, c.webview, c.window, c.url}).has_value(), c.allowed)
            << c.command << " from " << c.webview << " (" << c.window << ") at " << c.url;
    }
}

TEST(AccessCheck, TrustedViewsMayCallEveryGrantedCommand) {
    for (auto name : application_commands()) {
        const bool granted = name != "page_bridge" && name != "context_menus_sync" &&
                             name != "tabs_capture_active" && name != "tabs_send_message";
        for (const char* view : {"main", "sidebar", "options"}) {
            // Signing in to a provider, the saved memory and the diagnostics belong to the options
            // window alone.
            const bool options_only = name == "provider_sign_in" || name == "memory_list" || name == "memory_delete" ||
                                      name == "app_copy_diagnostics";
            const bool here = options_only ? std::string_view(view) == "options" : granted;
            EXPECT_EQ(access_decision(access_grants(), Caller{name, view, view, "ql://localhost/app/x.html"}).has_value(), here)
                << name << " from " << view;
        }
    }
}

TEST(AccessCheck, EveryFittingGrantIsMatchedWithItsScope) {
    const auto& table = access_grants();
    const auto both = access_decision(table, Caller{"plugin:window|is_fullscreen", "main", "main", "ql://localhost/app/x.html"});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->size(), 2u);
    EXPECT_TRUE(command_scope(table, *both).allow.empty());

    const auto fetch = access_decision(table, Caller{"plugin:http|fetch", "sidebar", "main", "ql://localhost/app/sidepanel.html"});
    ASSERT_TRUE(fetch);
    ASSERT_EQ(fetch->size(), 1u);
    const GrantScope scope = command_scope(table, *fetch);
    std::vector<std::string> urls;
    for (const auto& e : scope.allow) urls.push_back(e.at("url").get<std::string>());
    EXPECT_EQ(urls, (std::vector<std::string>{"http://*", "https://*", "http://*:*", "https://*:*", "http://*:*/*",
                                              "https://*:*/*"}));
    EXPECT_TRUE(scope.deny.empty());
    const GrantScope own = plugin_scope(table, "http");
    EXPECT_TRUE(own.allow.empty() && own.deny.empty());
    EXPECT_FALSE(plugin_scope(table, "opener").allow.empty());
}

TEST(LabelPattern, MatchesWholeLabelsCaseSensitively) {
    struct P { const char* pattern; const char* label; bool match; };
    for (auto [pattern, label, match] : std::initializer_list<P>{
             {"main", "main", true}, {"main", "mainx", false}, {"main", "Main", false}, {"main", "", false},
             {"tab-*", "tab-0", true}, {"tab-*", "tab-", true}, {"tab-*", "tab-12", true},
             {"tab-*", "Tab-1", false}, {"tab-*", "xtab-1", false}, {"tab-*", "tab", false},
             {"*", "", true}, {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false}, {"*b", "abab", true},
             {"tab-?", "tab-7", true}, {"tab-?", "tab-10", false},
             {"tab-[0-7]", "tab-7", true}, {"tab-[0-7]", "tab-8", false}, {"tab-[!0-7]", "tab-8", true},
             {"x[ab]", "xb", true}, {"x[]]", "x]", true}, {"x[ab", "x[ab", true}, {"x[ab", "xa", false},
         }) {
        EXPECT_EQ(LabelPattern(pattern).matches(label), match) << pattern << " vs " << label;
    }
}

TEST(UrlPattern, MatchesBySchemeWithAnyHostPortUserPathAndQuery) {
    const auto https = UrlPattern::parse("https://*");
    ASSERT_TRUE(https);
    struct U { const char* url; bool match; };
    for (auto [url, match] : std::initializer_list<U>{
             {"https://example.com/", true}, {"https://example.com", true}, {"https://a.b:444/p?q#f", true},
             {"https://u:pw@host/", true}, {"https://[::1]:8443/", true},
             {"http://example.com/", false}, {"https:example.com", false}, {"about:blank", false},
             {"ql://localhost/app/x.html", false}, {"data:,x", false}, {"", false}, {"https", false},
         }) {
        EXPECT_EQ(https->matches(url), match) << url;
    }
    const auto site = UrlPattern::parse("https://*.example.com/app/*");
    ASSERT_TRUE(site);
    EXPECT_TRUE(site->matches("https://www.example.com/app/x"));
    EXPECT_FALSE(site->matches("https://www.example.com/other"));
    EXPECT_FALSE(site->matches("https://example.org/app/x"));
    for (const char* bad : {"*", "https:*", "https://", "https://a b", "https://user@*", "https://*:8080"})
        EXPECT_FALSE(UrlPattern::parse(bad)) << bad;
}

TEST(TrustedPages, OnlyTheProgramsOwnSchemeOnLocalhost) {
    EXPECT_TRUE(is_trusted_page_url("ql://localhost/app/sidepanel.html"));
    EXPECT_TRUE(is_trusted_page_url("ql://localhost/newtab"));
    for (const char* url : {"ql://localhost", "ql://localhost.evil/", "ql://other/app/x.html", "QL://localhost/",
                            "http://ql.localhost/", "https://localhost/", "about:blank", ""})
        EXPECT_FALSE(is_trusted_page_url(url)) << url;
}

}  // namespace
}  // namespace velmora
