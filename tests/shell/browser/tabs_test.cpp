#include "shell/browser/tabs.hpp"

#include <cmath>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "shell/browser/url.hpp"
#include "shell/pages/builtin_pages.hpp"
#include "shell/pages/web_login.hpp"
#include "support/browser_fakes.hpp"

namespace velmora {
namespace {

using testing::BrowserFixture;

Json js(const char* text) { return parse_json(text).value(); }

using TabStripTest = BrowserFixture;

TEST_F(TabStripTest, EightTabsTakeTheSlotsInOrderAndTheNinthOpensInTheActiveTab) {
    for (int i = 0; i < 8; ++i) open("https://site" + std::to_string(i) + ".test/", i == 2);
    const auto state = tabs().snapshot();
    ASSERT_EQ(state.tabs.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(state.tabs[static_cast<size_t>(i)].slot, i);
    EXPECT_EQ(active(), state.tabs[2].id);

    auto ninth = tabs().create_tab("ninth.test", true);
    ASSERT_TRUE(ninth.has_value());
    EXPECT_EQ((*ninth)["id"], state.tabs[2].id);
    EXPECT_EQ(tabs().snapshot().tabs.size(), 8u);
    EXPECT_EQ(host.last_load("tab-2"), "https://ninth.test");
    // Without a url the ninth changes nothing at all.
    const size_t loads = host.loads.size();
    EXPECT_EQ((*tabs().create_tab(std::nullopt, true))["id"], state.tabs[2].id);
    EXPECT_EQ(host.loads.size(), loads);
}

TEST_F(TabStripTest, NewTabAddresses) {
    struct Case { std::optional<std::string> url; const char* loads; };
    for (const auto& c : std::vector<Case>{{std::nullopt, "ql://localhost/newtab"},
                                           {"", "ql://localhost/newtab"},
                                           {"   ", "about:blank"},
                                           {"example.com", "https://example.com"},
                                           {"two words", "https://duckduckgo.com/?q=two%20words"}}) {
        auto r = tabs().create_tab(c.url, true);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)["url"], c.loads) << c.url.value_or("(none)");
        EXPECT_EQ(host.last_load("tab-" + std::to_string(record((*r)["id"]).slot)), c.loads);
        tabs().remove_tab((*r)["id"].get<uint64_t>());
    }
}

TEST_F(TabStripTest, ScriptAndFileAddressesNeverReachATab) {
    const uint64_t id = open("https://a.test/");
    const size_t loads = host.loads.size();
    for (const char* bad : {"javascript:alert(1)", "  JavaScript:alert(1)", "file:///etc/passwd", "FILE:///home"}) {
        EXPECT_FALSE(tabs().create_tab(std::string(bad), true).has_value()) << bad;
        auto nav = tabs().navigate_tab(id, bad);
        ASSERT_FALSE(nav.has_value()) << bad;
        EXPECT_FALSE(nav.error().empty());
    }
    EXPECT_EQ(tabs().navigate_tab(id, "javascript:x").error(), "A tab cannot open a javascript: address.");
    EXPECT_EQ(host.loads.size(), loads);
    EXPECT_EQ(ids().size(), 1u);
    // Text with a blank inside is a search, whatever it starts with.
    ASSERT_TRUE(tabs().navigate_tab(id, "java\tscript:alert(1)").has_value());
    EXPECT_EQ(host.last_load("tab-0")->rfind("https://duckduckgo.com/?q=java%09script", 0), 0u);
}

TEST_F(TabStripTest, ClosingTheActiveTabActivatesTheLastOneAndFreesItsSlot) {
    const uint64_t a = open("https://a.test/");
    const uint64_t b = open("https://b.test/");
    const uint64_t c = open("https://c.test/");
    tabs().activate_tab(a);
    tabs().remove_tab(a);
    EXPECT_EQ(active(), c);  // the last of the list, not the neighbour b
    EXPECT_EQ(host.last_load("tab-0"), "about:blank");
    const uint64_t d = open("https://d.test/", false);
    EXPECT_EQ(record(d).slot, 0);
    EXPECT_EQ(active(), c);
    tabs().remove_tab(12345);  // unknown: nothing but a fresh layout and session
    for (uint64_t id : {b, c, d}) tabs().remove_tab(id);
    EXPECT_TRUE(ids().empty());
    EXPECT_FALSE(active().has_value());
    EXPECT_EQ(dump_json(*events.last("tabs-state")), R"({"tabs":[],"activeId":null})");
}

TEST_F(TabStripTest, InactiveNewTabBecomesActiveOnlyWhenNoneIs) {
    const uint64_t a = open("https://a.test/", false);
    EXPECT_EQ(active(), a);
    open("https://b.test/", false);
    EXPECT_EQ(active(), a);
}

TEST(TabRecordRule, ReportedAddressesMoveTheOldOneBack) {
    const std::string key = "&key=" + failure_page_key();
    struct Case { std::string from; std::string to; std::string back; };
    for (const auto& [from, to, back] : std::initializer_list<Case>{
             {"https://a.test", "https://a.test/", "https://a.test"},  // the opened form stays behind
             {"https://a.test/", "https://a.test/", ""},
             {"", "https://a.test/", ""},
             {"about:blank", "https://a.test/", ""},
             {"ql://localhost/newtab", "https://a.test/", "ql://localhost/newtab"},
             // An error page leaves the failed address behind, so going back retries it.
             {"ql://localhost/error?url=https%3A%2F%2Fx.test%2F&code=-105" + key, "https://b.test/", "https://x.test/"},
             // The error or crash page for the tab's own address takes its place.
             {"https://x.test/", "ql://localhost/error?url=https%3A%2F%2Fx.test%2F&code=-102" + key, ""},
             {"https://x.test/", "ql://localhost/crash?url=https%3A%2F%2Fx.test%2F" + key, ""},
             {"https://a.test/", "ql://localhost/error?url=https%3A%2F%2Fx.test%2F" + key, "https://a.test/"},
             // One a page opened itself (no key) stands for nothing: it is a page of its own.
             {"https://x.test/", "ql://localhost/error?url=https%3A%2F%2Fx.test%2F", "https://x.test/"},
             {"ql://localhost/error?url=https%3A%2F%2Fx.test%2F", "https://b.test/", "ql://localhost/error?url=https%3A%2F%2Fx.test%2F"},
             // One standing for a script or a file stays itself, so going back never goes there.
             {"ql://localhost/error?url=javascript%3Aalert(1)" + key, "https://b.test/", "ql://localhost/error?url=javascript%3Aalert(1)" + key},
             {"ql://localhost/crash?url=file%3A%2F%2F%2Fetc%2Fpasswd" + key, "https://b.test/", "ql://localhost/crash?url=file%3A%2F%2F%2Fetc%2Fpasswd" + key},
             // A web page at the same paths on a host "ql.localhost" is no error page of ours.
             {"http://ql.localhost/error?url=https%3A%2F%2Fx.test%2F" + key, "https://b.test/", "http://ql.localhost/error?url=https%3A%2F%2Fx.test%2F" + key},
         }) {
        TabRecord tab;
        tab.url = from;
        tab.forward = {"https://fwd.test/"};
        tab.loading = false;
        apply_reported_navigation(tab, to);
        EXPECT_EQ(tab.url, to);
        EXPECT_TRUE(tab.loading);
        EXPECT_EQ(tab.back.empty() ? "" : tab.back.back(), back) << from << " -> " << to;
        EXPECT_EQ(tab.forward.empty(), !back.empty()) << from << " -> " << to;
    }
}

TEST_F(TabStripTest, BackAndForwardWalkTheTabsOwnLists) {
    const uint64_t id = open("https://a.test/");
    tabs().update_tab_in_slot(0, [](TabRecord& t) {
        apply_reported_navigation(t, "https://b.test/");
        apply_reported_navigation(t, "https://c.test/");
    });
    tabs().tab_go_back_forward(id, true);
    tabs().tab_go_back_forward(id, true);
    tabs().tab_go_back_forward(id, false);
    auto t = record(id);
    EXPECT_EQ(t.url, "https://b.test/");
    EXPECT_EQ(t.back, std::vector<std::string>{"https://a.test/"});
    EXPECT_EQ(t.forward, std::vector<std::string>{"https://c.test/"});
    EXPECT_EQ(host.last_load("tab-0"), "https://b.test/");
    // The web view then reports what it was sent to: the lists stay.
    tabs().update_tab_in_slot(0, [](TabRecord& r) { apply_reported_navigation(r, "https://b.test/"); });
    EXPECT_EQ(record(id).forward.size(), 1u);
    // A new navigation from the page empties forward.
    tabs().update_tab_in_slot(0, [](TabRecord& r) { apply_reported_navigation(r, "https://d.test/"); });
    EXPECT_TRUE(record(id).forward.empty());
    // An empty list: nothing happens.
    const size_t loads = host.loads.size();
    tabs().tab_go_back_forward(id, false);
    tabs().tab_go_back_forward(999, true);
    EXPECT_EQ(host.loads.size(), loads);
}

TEST_F(TabStripTest, ReloadOfAnErrorPageTriesTheFailedAddress) {
    const uint64_t id = open("https://x.test/");
    tabs().update_tab_in_slot(0, [](TabRecord& t) {
        apply_reported_navigation(t, "ql://localhost/error?url=https%3A%2F%2Fx.test%2F&code=-105&key=" + failure_page_key());
    });
    EXPECT_EQ((*tabs().query_tabs(Json::object()).begin())["display"], "https://x.test/");
    tabs().reload_tab(id);
    EXPECT_EQ(host.last_load("tab-0"), "https://x.test/");
}

TEST_F(TabStripTest, ReloadNeverSendsATabToAScriptOrAFile) {
    struct Case { const char* shown; const char* reloads; };
    for (auto [shown, reloads] : std::initializer_list<Case>{
             {"ql://localhost/error?url=javascript%3Adocument.title%3D1", "ql://localhost/error?url=javascript%3Adocument.title%3D1"},
             {"ql://localhost/error?url=%20JAVASCRIPT%3Ax&code=-2", "ql://localhost/error?url=%20JAVASCRIPT%3Ax&code=-2"},
             {"ql://localhost/crash?url=file%3A%2F%2F%2Fetc%2Fpasswd", "ql://localhost/crash?url=file%3A%2F%2F%2Fetc%2Fpasswd"},
         }) {
        const uint64_t id = open("https://x.test/");
        const int slot = record(id).slot;
        tabs().update_tab_in_slot(slot, [&](TabRecord& t) { apply_reported_navigation(t, shown); });
        tabs().reload_tab(id);
        EXPECT_EQ(host.last_load(tab_label(slot)), reloads) << shown;
        tabs().remove_tab(id);
    }
}

TEST_F(TabStripTest, OneTimeLoginsStayOutOfTheSession) {
    const std::string login = "https://cloud.test/web-login?t=session-once&next=%2Fapp";
    remember_one_time_login_url(login);
    open("https://a.test/");
    const uint64_t b = open(login);
    // A failed login shows the error page standing for it: that stays out too.
    const uint64_t c = open("https://c.test/");
    tabs().update_tab_in_slot(record(c).slot, [&](TabRecord& t) {
        apply_reported_navigation(t, error_page_url(login, "-105", ""));
    });
    tabs().activate_tab(b);
    const std::string stored = dump_json(store.store_get(kSessionKey));
    EXPECT_EQ(stored, R"({"tabs":["https://a.test/"],"activeIndex":0})");
    // The shell page still shows where the tab is.
    EXPECT_EQ(tabs().get_tab(b)["display"], login);
}

TEST_F(TabStripTest, SessionKeepsWebPagesAndTheActiveOnesPlace) {
    open("");
    const uint64_t a = open("https://a.test/");
    open("https://b.test/", false);
    EXPECT_EQ(active(), a);
    EXPECT_EQ(dump_json(store.store_get(kSessionKey)), R"({"tabs":["https://a.test/","https://b.test/"],"activeIndex":0})");
    const Json state = *events.last("tabs-state");
    EXPECT_EQ(state["activeId"], a);
    EXPECT_EQ(state["tabs"].size(), 3u);
    EXPECT_EQ(events.named("tabs-state").back().kind, "shell");
    EXPECT_EQ(dump_json(state["tabs"][1]),
              R"({"id":2,"url":"https://a.test/","display":"https://a.test/","title":"","favicon":"","loading":true,)"
              R"("canGoBack":false,"canGoForward":false,"active":true})");
    // The new-tab page active: no entry of its own, so the first.
    tabs().activate_tab(1);
    EXPECT_EQ(store.store_get(kSessionKey)["activeIndex"], 0);
}

TEST(SessionRestorePlan, AtMostEightAddressesAndAUsableIndex) {
    struct Case { const char* stored; size_t count; size_t active; };
    for (auto [stored, count, active] : std::initializer_list<Case>{
             {R"({"tabs":["a","b","c","d","e","f","g","h","i","j"],"activeIndex":9})", 8, 7},
             {R"({"tabs":["a","b","c"],"activeIndex":1})", 3, 1},
             {R"({"tabs":["a","b","c"],"activeIndex":-1})", 3, 0},
             {R"({"tabs":["a","b","c"],"activeIndex":2.5})", 3, 0},
             {R"({"tabs":["a","b","c"],"activeIndex":"2"})", 3, 0},
             {R"({"tabs":["a",7,null,"b"],"activeIndex":1})", 2, 1},
             {R"({"tabs":"a"})", 0, 0},
             {R"(["a"])", 0, 0},
             {"null", 0, 0},
         }) {
        const auto plan = session_restore_plan(js(stored));
        EXPECT_EQ(plan.urls.size(), count) << stored;
        EXPECT_EQ(plan.active, active) << stored;
    }
    EXPECT_TRUE(session_restore_plan(std::nullopt).urls.empty());
}

TEST_F(TabStripTest, SessionRoundTripsThroughTheRestorePlan) {
    for (const char* u : {"https://a.test/", "http://b.test/x", "ql://localhost/newtab", "https://c.test/"}) open(u);
    tabs().activate_tab(2);
    const auto plan = session_restore_plan(store.store_read(kSessionKey));
    EXPECT_EQ(plan.urls, (std::vector<std::string>{"https://a.test/", "http://b.test/x", "https://c.test/"}));
    EXPECT_EQ(plan.active, 1u);
}

TEST_F(TabStripTest, ZoomSharesOneCounterAcrossTabs) {
    const uint64_t a = open("https://a.test/");
    EXPECT_DOUBLE_EQ(tabs().zoom_active_tab(1), 1.2);
    EXPECT_DOUBLE_EQ(tabs().zoom_active_tab(1), 1.44);
    EXPECT_DOUBLE_EQ(tabs().zoom_active_tab(-1), 1.2);
    EXPECT_DOUBLE_EQ(host.zooms["tab-0"], 1.2);
    open("https://b.test/");
    EXPECT_DOUBLE_EQ(tabs().zoom_active_tab(1), 1.44);  // starts from the shared count
    EXPECT_DOUBLE_EQ(host.zooms["tab-1"], 1.44);
    EXPECT_DOUBLE_EQ(host.zooms["tab-0"], 1.2);         // stays on the other tab's view
    EXPECT_DOUBLE_EQ(tabs().zoom_active_tab(0), 1.0);
    for (int i = 0; i < 3; ++i) tabs().zoom_active_tab(-1);
    EXPECT_NEAR(host.zooms["tab-1"], 1 / 1.728, 1e-12);
    tabs().remove_tab(a);
}

TEST_F(TabStripTest, OnlyTheActiveTabSitsInTheBrowserArea) {
    open("https://a.test/");
    auto p = host.place("tab-0");
    EXPECT_EQ(std::vector<double>({p.x, p.y, p.w, p.h}), std::vector<double>({380, 88, 900, 700}));
    EXPECT_EQ(host.place("tab-5").x, -32000);
    tabs().set_viewport(ViewportRect{400.5, 90, 0, -3});
    p = host.place("tab-0");
    EXPECT_EQ(std::vector<double>({p.x, p.y, p.w, p.h}), std::vector<double>({400.5, 90, 1, 1}));
    EXPECT_EQ(tabs().snapshot().viewport->w, 0);
    open("https://b.test/");
    EXPECT_EQ(host.place("tab-0").x, -32000);
    EXPECT_EQ(host.place("tab-0").w, 1);  // its size stays as it was
    EXPECT_EQ(host.place("tab-1").x, 400.5);
}

TEST_F(TabStripTest, QueriesAndLookUps) {
    const uint64_t a = open("https://a.test/");
    open("https://b.test/", false);
    struct Case { const char* info; size_t count; };
    for (auto [info, count] : std::initializer_list<Case>{
             {R"({"active":true})", 1}, {R"({"active":false})", 2}, {R"({"active":"yes"})", 2}, {"{}", 2}, {"[1]", 2}, {"null", 2}})
        EXPECT_EQ(tabs().query_tabs(js(info)).size(), count) << info;
    EXPECT_TRUE(tabs().get_tab(0).is_null());
    EXPECT_EQ(tabs().get_tab(a)["url"], "https://a.test/");
    EXPECT_EQ(tabs().active_tab_label(), "tab-0");
    EXPECT_EQ(tabs().tab_webview(7), "tab-7");
    EXPECT_FALSE(tabs().tab_webview(8).has_value());
    EXPECT_EQ(tabs().target_label(std::nullopt), "tab-0");
    EXPECT_FALSE(tabs().target_label(77).has_value());
}

TEST_F(TabStripTest, NavigateOpensATabWhenThereIsNoneToNavigate) {
    ASSERT_TRUE(tabs().navigate_tab(std::nullopt, "a.test/x").has_value());
    ASSERT_EQ(ids().size(), 1u);
    EXPECT_EQ(record(ids()[0]).url, "https://a.test/x");
    ASSERT_TRUE(tabs().navigate_tab(42, "b.test").has_value());
    ASSERT_EQ(ids().size(), 2u);
    EXPECT_EQ(active(), ids()[1]);
    // A known tab: the view loads it, the record waits for the view's report.
    ASSERT_TRUE(tabs().navigate_tab(ids()[0], "c.test").has_value());
    EXPECT_EQ(host.last_load("tab-0"), "https://c.test");
    EXPECT_EQ(record(ids()[0]).url, "https://a.test/x");
}

TEST_F(TabStripTest, TabUpdatesGoOnTheChannelThenToThePages) {
    auto rx = tabs().tab_updates().subscribe();
    tabs().publish_tab_update(Json{{"tabId", 1}, {"changeInfo", {{"status", "complete"}}}});
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["tabId"], 1);
    EXPECT_FALSE(got->contains("seq"));
    EXPECT_EQ(events.named("tab-updated").size(), 1u);
    EXPECT_EQ(events.named("tab-updated")[0].kind, "pages");
}

TEST_F(TabStripTest, TabsOpenedFromManyThreadsNeverShareASlot) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([this, i] { (void)tabs().create_tab("https://t" + std::to_string(i) + ".test/", i % 2 == 0); });
    for (auto& t : threads) t.join();
    const auto state = tabs().snapshot();
    ASSERT_EQ(state.tabs.size(), 8u);
    std::set<int> slots;
    std::set<uint64_t> seen;
    for (const auto& t : state.tabs) {
        slots.insert(t.slot);
        seen.insert(t.id);
    }
    EXPECT_EQ(slots.size(), 8u);
    EXPECT_EQ(seen.size(), 8u);
    for (bool used : state.slots) EXPECT_TRUE(used);
}

TEST(RefusedTabAddress, ScriptAndFileSchemesOnly) {
    struct Case { const char* address; bool refused; };
    for (auto [address, refused] : std::initializer_list<Case>{
             {"javascript:void(0)", true}, {"\x01 javascript:x", true}, {"jav\nascript:x", true}, {"file:///", true},
             {"https://javascript.test/", false}, {"data:text/html,hi", false}, {"about:blank", false},
             {"ql://localhost/newtab", false}, {"filesystem-like.test", false}})
        EXPECT_EQ(refused_tab_address(address).has_value(), refused) << address;
}

}  // namespace
}  // namespace velmora
