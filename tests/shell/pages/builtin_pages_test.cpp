#include "shell/pages/builtin_pages.hpp"

#include <boost/asio/io_context.hpp>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "shell/browser/history.hpp"
#include "shell/browser/url.hpp"
#include "shell/pages/ql_scheme.hpp"
#include "shell/store/store.hpp"

namespace velmora {
namespace {

// A query as the program writes it for a tab's own failed load.
std::string keyed(std::string query) { return query + "&key=" + failure_page_key(); }

Json js(const char* text) { return parse_json(text).value(); }

std::string header(const SchemeResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "";
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The tile names of a page, in order.
std::vector<std::string> tile_names(const std::string& html) {
    std::vector<std::string> out;
    static const std::regex name("<span class=\"tname\">([^<]*)</span>");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), name); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

TEST(DisplayHost, HostWithoutLeadingWwwOrTheTextItself) {
    struct Case { const char* url; const char* want; };
    for (auto [url, want] : std::initializer_list<Case>{
             {"https://www.example.com/path?q=1", "example.com"},
             {"https://www.www.Example.COM:8443/", "example.com"},
             {"http://user:pw@host.test/x", "host.test"},
             {"http://[::1]:8080/", "[::1]"},
             {"about:blank", ""},
             {"mailto:someone@example.com", ""},
             {"not a url", "not a url"},
             {"", ""},
         })
        EXPECT_EQ(display_host(url), want) << url;
}

TEST(QueryParam, FirstMatchingPieceDecodedWithPlusKept) {
    struct Case { const char* query; const char* name; const char* want; };
    for (auto [query, name, want] : std::initializer_list<Case>{
             {"url=https%3A%2F%2Fa.test%2F&code=-105", "url", "https://a.test/"},
             {"url=https%3A%2F%2Fa.test%2F&code=-105", "code", "-105"},
             {"code=1&code=2", "code", "1"},
             {"desc=a+b%20c", "desc", "a+b c"},
             {"xurl=1&url=2", "url", "2"},
             {"url", "url", ""},
             {"", "url", ""},
             {"bad=%FF", "bad", "\xEF\xBF\xBD"},
         })
        EXPECT_EQ(query_param(query, name), want) << query << " " << name;
}

TEST(Tiles, NameTitleAndInitialFollowTheEntry) {
    const auto tiles = render_tiles({js(R"({"url":"https://www.example.com/a","title":""})"),
                                     js(R"({"url":"https://docs.test/b"})"),
                                     js(R"({"url":"https://x.test/","title":"<b>&'\""})"),
                                     js(R"(["not an entry"])")},
                                    12);
    ASSERT_EQ(tiles.size(), 4u);
    // An empty title: the host is the name, the tooltip stays empty.
    EXPECT_EQ(tiles[0],
              "<a class=\"tile\" href=\"https://www.example.com/a\" title=\"\"><span class=\"ico\">E</span>"
              "<span class=\"tname\">example.com</span></a>");
    // No title at all: the URL is both name and tooltip.
    EXPECT_NE(tiles[1].find("title=\"https://docs.test/b\""), std::string::npos);
    EXPECT_NE(tiles[1].find("<span class=\"tname\">https://docs.test/b</span>"), std::string::npos);
    EXPECT_NE(tiles[1].find("<span class=\"ico\">D</span>"), std::string::npos);
    EXPECT_NE(tiles[2].find("&lt;b&gt;&amp;&#39;&quot;"), std::string::npos);
    EXPECT_NE(tiles[3].find("<span class=\"ico\">?</span>"), std::string::npos);
    EXPECT_EQ(render_tiles(std::vector<Json>(20, js(R"({"url":"https://a.test/"})")), 12).size(), 12u);
}

TEST(NewTabPage, EmptyStoreShowsOnlyTheWorkspace) {
    const auto r = render_newtab_page(Json(), Json(), Json());
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Your workspace"), std::string::npos);
    EXPECT_EQ(r.body.find("Bookmarks"), std::string::npos);
    EXPECT_EQ(r.body.find("Frequently visited"), std::string::npos);
    EXPECT_EQ(tile_names(r.body), (std::vector<std::string>{"Chat &amp; Tasks", "Calls &amp; Remote PC", "Meetings",
                                                            "Devices", "Usage", "Plan &amp; billing"}));
    EXPECT_NE(r.body.find("href=\"/go?path=%2Fapp%2Fconnect\""), std::string::npos);
}

TEST(NewTabPage, ShowsTwelveMostVisitedAndTheBookmarks) {
    Json history = Json::array();
    for (int i = 0; i < 30; ++i)
        history.push_back(Json{{"url", "https://site" + std::to_string(i) + ".test/"},
                               {"title", "Site " + std::to_string(i)},
                               {"visits", i % 10},
                               {"ts", i}});
    const Json bookmarks = js(R"([{"url":"https://b.test/","title":"Bee","ts":1}])");
    const auto r = render_newtab_page(history, bookmarks, Json());
    const auto names = tile_names(r.body);
    ASSERT_EQ(names.size(), 6u + 1u + 12u);
    EXPECT_EQ(names[6], "Bee");
    // Most visits first; among equal visits the later visit first.
    const std::vector<std::string> want = {"Site 29", "Site 19", "Site 9", "Site 28", "Site 18", "Site 8",
                                           "Site 27", "Site 17", "Site 7", "Site 26", "Site 16", "Site 6"};
    EXPECT_EQ(std::vector<std::string>(names.begin() + 7, names.end()), want);
    EXPECT_LT(r.body.find("Bookmarks"), r.body.find("Frequently visited"));
}

// Dark like the windows around it unless the settings ask for light: the desktop's choice
// never makes it light inside a dark window.
TEST(NewTabPage, ThemeAttributeFollowsTheWindowsTheme) {
    struct Case { const char* settings; const char* want; };
    for (auto [settings, want] : std::initializer_list<Case>{
             {R"({"theme":"dark"})", "<html data-theme=\"dark\">"},
             {R"({"theme":"light"})", "<html data-theme=\"light\">"},
             {R"({"theme":"system"})", "<html data-theme=\"dark\">"},
             {R"({"theme":7})", "<html data-theme=\"dark\">"},
             {"null", "<html data-theme=\"dark\">"},
         })
        EXPECT_NE(render_newtab_page(Json(), Json(), js(settings)).body.find(want), std::string::npos) << settings;
}

TEST(NewTabPage, EachLoadHasItsOwnNonceInPolicyAndScript) {
    const auto a = render_newtab_page(Json(), Json(), Json());
    const auto b = render_newtab_page(Json(), Json(), Json());
    std::smatch m;
    const std::string policy = header(a, "content-security-policy");
    ASSERT_TRUE(std::regex_search(policy, m, std::regex("script-src 'nonce-([A-Za-z0-9+/=]{24})'")));
    EXPECT_NE(a.body.find("<script nonce=\"" + m[1].str() + "\">"), std::string::npos);
    EXPECT_NE(policy, header(b, "content-security-policy"));
    EXPECT_EQ(header(a, "cache-control"), "no-store");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
}

TEST(ErrorPage, TitleDetailHostAndActionsFollowTheQuery) {
    struct Case {
        const char* query;
        const char* title;
        const char* host;
        bool try_again;
    };
    const std::string found = keyed("url=https%3A%2F%2Fwww.example.com%2Fx&code=-105");
    const std::string reached = keyed("url=http%3A%2F%2F127.0.0.1%3A9%2F&code=-102&desc=refused");
    for (auto c : std::initializer_list<Case>{
             {found.c_str(), "This site can&#39;t be found", "example.com", true},
             {reached.c_str(), "This site can&#39;t be reached", "127.0.0.1", true},
             // Opened by a page, without this run's key: no address to show or to try again.
             {"url=https%3A%2F%2Fbank.example%2F&code=-105", "This site can&#39;t be found", "", false},
             {"url=https%3A%2F%2Fbank.example%2F&code=-105&key=0123", "This site can&#39;t be found", "", false},
             {"code=-7", "The connection timed out", "", false},
             {"code=-106", "You appear to be offline", "", false},
             {"code=-312&desc=Not%20allowed%20to%20use%20restricted%20network%20port", "This site can&#39;t be reached", "",
              false},
             {"code=-250", "Your connection is not private", "", false},
             {"code=-3", "This page was not loaded", "", false},
             {"code=12a", "This page didn&#39;t load", "", false},
             {"", "This page didn&#39;t load", "", false},
         }) {
        const auto r = render_error_page(c.query, Json());
        EXPECT_NE(r.body.find("<h1>" + std::string(c.title) + "</h1>"), std::string::npos) << c.query;
        EXPECT_NE(r.body.find("<p class=\"host\">" + std::string(c.host) + "</p>"), std::string::npos) << c.query;
        EXPECT_EQ(r.body.find("Try again") != std::string::npos, c.try_again) << c.query;
        EXPECT_NE(r.body.find("href=\"/newtab\">Start page"), std::string::npos);
        EXPECT_EQ(header(r, "content-security-policy"),
                  "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    }
}

TEST(ErrorPage, UnknownCodeWithDescriptionKeepsDetailEmptyAndShowsCodeline) {
    const auto r = render_error_page("code=-999&desc=Weird%20failure", Json());
    EXPECT_NE(r.body.find("<p class=\"detail\"></p>"), std::string::npos);
    EXPECT_NE(r.body.find("<p class=\"codeline\">Weird failure (-999)</p>"), std::string::npos);
    const auto no_desc = render_error_page("code=-999", Json());
    EXPECT_NE(no_desc.body.find("Something went wrong while loading this page."), std::string::npos);
}

TEST(ErrorPage, ParametersCannotInjectMarkup) {
    const auto r = render_error_page(keyed("url=%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E&desc=%3Cimg%20src%3Dx%3E"), Json());
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_EQ(r.body.find("<img"), std::string::npos);
    EXPECT_EQ(count(r.body, "&lt;script&gt;"), 2u);  // the host line and the link
}

TEST(ErrorPage, ThemeIsDarkUnlessLight) {
    EXPECT_NE(render_error_page("", js(R"({"theme":"system"})")).body.find("data-theme=\"dark\""), std::string::npos);
    EXPECT_NE(render_error_page("", js(R"({"theme":"light"})")).body.find("data-theme=\"light\""), std::string::npos);
    EXPECT_NE(render_crash_page("", Json()).body.find("data-theme=\"dark\""), std::string::npos);
}

TEST(CrashPage, OffersReloadOfTheCrashedAddress) {
    const auto r = render_crash_page(keyed("url=https%3A%2F%2Fa.test%2F%3Fx%3D1%26y%3D2"), Json());
    EXPECT_NE(r.body.find("<title>Tab crashed</title>"), std::string::npos);
    EXPECT_NE(r.body.find("This tab has stopped responding"), std::string::npos);
    EXPECT_NE(r.body.find("href=\"https://a.test/?x=1&amp;y=2\">Reload</a>"), std::string::npos);
    EXPECT_EQ(render_crash_page("", Json()).body.find("Reload</a>"), std::string::npos);
    EXPECT_EQ(render_crash_page("url=https%3A%2F%2Fa.test%2F", Json()).body.find("Reload</a>"), std::string::npos);
}

TEST(FailurePages, NoButtonLeadsToAScriptOrAFile) {
    struct Case { const char* url; bool button; };
    for (auto [url, button] : std::initializer_list<Case>{
             {"javascript%3Adocument.title%3D1", false},
             {"JavaScript%3Ax", false},
             {"%20%09javascript%3Ax", false},
             {"file%3A%2F%2F%2Fetc%2Fpasswd", false},
             {"https%3A%2F%2Fa.test%2F", true},
         }) {
        const std::string query = keyed(std::string("url=") + url);
        EXPECT_EQ(render_error_page(query + "&code=-2", Json()).body.find("btn primary") != std::string::npos, button) << url;
        EXPECT_EQ(render_crash_page(query, Json()).body.find("btn primary") != std::string::npos, button) << url;
    }
}

TEST(BuiltinPageAddresses, ShowTheFailedAddressInTheAddressBar) {
    const std::string failed = "https://a.test/p?x=1&y=2";
    const std::string page = error_page_url(failed, "-105", "Name not resolved");
    EXPECT_EQ(query_param(page.substr(page.find('?') + 1), "url"), failed);
    EXPECT_EQ(query_param(page.substr(page.find('?') + 1), "desc"), "Name not resolved");
    const std::string crash = crash_page_url(failed);
    EXPECT_EQ(query_param(crash.substr(crash.find('?') + 1), "url"), failed);
}

TEST(BuiltinRoutes, ExactPathsWithOrWithoutAFinalSlashReadTheStore) {
    boost::asio::io_context io;
    Store store{io.get_executor(), StoreArea{}, StoreArea{}};
    store.store_set_key(kHistoryKey, js(R"([{"url":"https://seen.test/","title":"Seen","visits":2,"ts":1}])"));
    store.store_set_key("settings", js(R"({"theme":"light"})"));
    for (const char* path : {"/newtab", "/newtab/"}) {
        auto r = serve_builtin_page(path, "", store);
        ASSERT_TRUE(r.has_value()) << path;
        EXPECT_NE(r->body.find("Frequently visited"), std::string::npos);
        EXPECT_NE(r->body.find("<html data-theme=\"light\">"), std::string::npos);
    }
    for (const char* path : {"/error", "/error/", "/crash", "/crash/"}) {
        auto r = serve_builtin_page(path, keyed("url=https%3A%2F%2Fa.test%2F"), store);
        ASSERT_TRUE(r.has_value()) << path;
        EXPECT_NE(r->body.find("data-theme=\"light\""), std::string::npos);
        EXPECT_NE(r->body.find("href=\"https://a.test/\""), std::string::npos);
    }
    for (const char* path : {"/newtab.html", "/app/newtab", "/Error", "/crash//", "/"})
        EXPECT_FALSE(serve_builtin_page(path, "", store).has_value()) << path;
}

}  // namespace
}  // namespace velmora
