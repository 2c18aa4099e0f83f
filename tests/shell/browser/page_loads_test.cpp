#include "shell/browser/page_loads.hpp"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "shell/browser/history.hpp"
#include "shell/pages/builtin_pages.hpp"
#include "shell/pages/web_login.hpp"
#include "support/browser_fakes.hpp"

namespace velmora {
namespace {

using testing::BrowserFixture;
using Kind = ViewEvent::Kind;

struct PageLoadsTest : BrowserFixture {
    void report(int slot, Kind kind, std::string url = {}, std::string title = {}) {
        ViewEvent e;
        e.kind = kind;
        e.label = tab_label(slot);
        e.url = std::move(url);
        e.title = std::move(title);
        browser.loads.on_tab_view_event(slot, e);
    }
    // A whole load as the engine reports it.
    void load(int slot, const std::string& url, const std::string& title) {
        report(slot, Kind::load_started, url);
        report(slot, Kind::load_committed, url);
        report(slot, Kind::title_changed, url, "");
        report(slot, Kind::title_changed, url, title);
        report(slot, Kind::load_finished, url);
    }
    void fail_load(int slot, const std::string& url, const char* domain, int code, const char* text,
                   std::string request_url = {}) {
        ViewEvent e;
        e.kind = Kind::load_failed;
        e.url = url;
        e.request_url = request_url.empty() ? url : std::move(request_url);
        e.error_domain = domain;
        e.error_code = code;
        e.error_text = text;
        browser.loads.on_tab_view_event(slot, e);
    }
    Json history() { return store.store_get(kHistoryKey); }
    std::vector<std::string> changes() {
        std::vector<std::string> out;
        for (const auto& e : events.named("tab-updated")) out.push_back(dump_json(e.payload["changeInfo"]));
        return out;
    }
};

TEST_F(PageLoadsTest, ALoadMovesTheAddressRecordsTheVisitAndReportsLoadingThenComplete) {
    const uint64_t id = open("https://a.test/");
    load(0, "https://a.test/", "Page A");
    load(0, "https://b.test/", "Page B");
    const auto tab = record(id);
    EXPECT_EQ(tab.url, "https://b.test/");
    EXPECT_EQ(tab.back, std::vector<std::string>{"https://a.test/"});
    EXPECT_EQ(tab.title, "Page B");
    EXPECT_FALSE(tab.loading);
    EXPECT_EQ(changes(), (std::vector<std::string>{R"({"status":"loading","url":"https://a.test/"})", R"({"status":"complete"})",
                                                   R"({"status":"loading","url":"https://b.test/"})", R"({"status":"complete"})"}));
    const auto updated = events.named("tab-updated").back().payload;
    EXPECT_EQ(updated["tabId"], id);
    EXPECT_EQ(updated["tab"]["title"], "Page B");
    // Each entry has the title of the page it records, never the page it came from.
    EXPECT_EQ(dump_json(history()[0]["title"]), R"("Page B")");
    EXPECT_EQ(dump_json(history()[1]["title"]), R"("Page A")");
}

TEST_F(PageLoadsTest, ANewPageWithoutATitleKeepsItsAddressAsTitle) {
    open("https://a.test/");
    load(0, "https://a.test/", "Page A");
    load(0, "https://untitled.test/", "");
    EXPECT_EQ(history()[0]["title"], "https://untitled.test/");
    // A later visit from a tab whose title is empty keeps the stored title.
    load(0, "https://a.test/", "");
    EXPECT_EQ(history()[0]["title"], "Page A");
    EXPECT_EQ(history()[0]["visits"], 2);
}

TEST_F(PageLoadsTest, PagesOtherThanWebPagesLeaveTheHistoryAlone) {
    open("");
    for (const char* url : {"ql://localhost/newtab", "about:blank", "file:///etc/hosts", "data:text/html,x"})
        load(0, url, "T");
    EXPECT_TRUE(history().is_null());
    EXPECT_EQ(events.named("tab-updated").size(), 8u);
}

TEST_F(PageLoadsTest, AnAddressChangeWithoutALoadUpdatesTheTab) {
    const uint64_t id = open("https://spa.test/");
    load(0, "https://spa.test/", "App");
    report(0, Kind::url_changed, "https://spa.test/inbox");
    auto tab = record(id);
    EXPECT_EQ(tab.url, "https://spa.test/inbox");
    EXPECT_EQ(tab.back, std::vector<std::string>{"https://spa.test/"});
    EXPECT_FALSE(tab.loading);
    EXPECT_EQ(changes().back(), R"({"url":"https://spa.test/inbox"})");
    EXPECT_EQ(history()[0]["url"], "https://spa.test/inbox");
    EXPECT_EQ(tabs().get_tab(id)["display"], "https://spa.test/inbox");
    // The same address again is no change.
    const size_t n = changes().size();
    report(0, Kind::url_changed, "https://spa.test/inbox");
    EXPECT_EQ(changes().size(), n);
}

TEST_F(PageLoadsTest, AFailedLoadShowsTheErrorPageOnceItHasEnded) {
    const uint64_t id = open("https://a.test/");
    load(0, "https://a.test/", "A");
    host.loads.clear();
    report(0, Kind::load_started, "https://a.test/");
    fail_load(0, "http://127.0.0.1:9/", "g-io-error-quark", 39 /* connection refused */, "Could not connect");
    EXPECT_TRUE(host.loads.empty());  // not before the failed load has finished
    report(0, Kind::load_finished, "https://a.test/");
    const std::string page = error_page_url("http://127.0.0.1:9/", "-102", "Could not connect");
    EXPECT_EQ(host.last_load("tab-0"), page);
    load(0, page, "Can't load page");
    auto tab = record(id);
    EXPECT_EQ(tabs().get_tab(id)["display"], "http://127.0.0.1:9/");
    EXPECT_EQ(tab.back, std::vector<std::string>{"https://a.test/"});
    // No "complete" for the failed load itself; the error page's load completes.
    EXPECT_EQ(changes().back(), R"({"status":"complete"})");
    EXPECT_EQ(changes()[changes().size() - 2], dump_json(Json{{"status", "loading"}, {"url", page}}));
}

TEST_F(PageLoadsTest, ARedirectToAScriptOrAFileShowsTheErrorPageOfTheAddressAskedFor) {
    const std::string asked = "https://a.test/redirect";
    const std::string why = "Redirection to URL with a scheme that is not HTTP(S)";
    for (const char* target : {"javascript:document.title=\"owned\"", "file:///etc/passwd", " JavaScript:x"}) {
        const uint64_t id = open("https://a.test/");
        const int slot = record(id).slot;
        load(slot, "https://a.test/", "A");
        report(slot, Kind::load_started, "https://a.test/");  // the engine's address is still the old page's
        fail_load(slot, target, "", 0, why.c_str(), asked);
        report(slot, Kind::load_finished, "https://a.test/");
        const std::string page = error_page_url(asked, "", why);
        EXPECT_EQ(host.last_load(tab_label(slot)), page) << target;
        load(slot, page, "Can't load page");
        EXPECT_EQ(tabs().get_tab(id)["display"], asked) << target;
        tabs().reload_tab(id);
        EXPECT_EQ(host.last_load(tab_label(slot)), asked) << target;
        tabs().remove_tab(id);
    }
}

TEST_F(PageLoadsTest, ANewWindowOfAPageOpensInANewActiveTab) {
    const uint64_t first = open("https://a.test/");
    report(0, Kind::new_window, "https://b.test/popup");
    ASSERT_EQ(ids().size(), 2u);
    EXPECT_EQ(active(), ids()[1]);
    EXPECT_EQ(record(ids()[1]).url, "https://b.test/popup");
    EXPECT_EQ(host.last_load("tab-1"), "https://b.test/popup");
    EXPECT_EQ(record(first).url, "https://a.test/");

    // A script or a file address opens nothing, nor does a view that shows no tab.
    const size_t loads = host.loads.size();
    report(0, Kind::new_window, "javascript:alert(1)");
    report(0, Kind::new_window, "file:///etc/passwd");
    report(5, Kind::new_window, "https://c.test/");
    EXPECT_EQ(ids().size(), 2u);
    EXPECT_EQ(host.loads.size(), loads);

    // With all eight taken the active tab goes there, as with the new-tab command.
    for (int i = 2; i < 8; ++i) open("https://t" + std::to_string(i) + ".test/", false);
    tabs().activate_tab(first);
    report(3, Kind::new_window, "https://ninth.test/");
    EXPECT_EQ(ids().size(), 8u);
    EXPECT_EQ(host.last_load("tab-0"), "https://ninth.test/");
    EXPECT_EQ(active(), first);
}

TEST_F(PageLoadsTest, APageWindowTakesAFreeSlotsViewWithoutALoadOfTheProgramsOwn) {
    const uint64_t first = open("https://a.test/");
    const size_t loads = host.loads.size();
    // The engine loads the page into the view it is handed: the strip only records the tab.
    EXPECT_EQ(browser.loads.open_window(0, "https://login.test/popup"), std::optional<std::string>("tab-1"));
    ASSERT_EQ(ids().size(), 2u);
    EXPECT_EQ(active(), ids()[1]);
    EXPECT_EQ(record(ids()[1]).url, "https://login.test/popup");
    EXPECT_EQ(host.loads.size(), loads);
    // The page's own window.close() closes that tab, and the opener's is active again.
    report(1, Kind::close_requested);
    EXPECT_EQ(ids(), std::vector<uint64_t>{first});
    EXPECT_EQ(active(), first);
    EXPECT_EQ(host.last_load("tab-1"), "about:blank");

    // A view that shows no tab opens nothing; with all eight taken, no view is handed out.
    EXPECT_EQ(browser.loads.open_window(5, "https://c.test/"), std::nullopt);
    for (int i = 1; i < 8; ++i) open("https://t" + std::to_string(i) + ".test/", false);
    EXPECT_EQ(browser.loads.open_window(0, "https://ninth.test/"), std::nullopt);
    EXPECT_EQ(ids().size(), 8u);
    // The first close ends slot 0's tab; the second finds no tab there and does nothing.
    report(0, Kind::close_requested);
    report(0, Kind::close_requested);
    EXPECT_EQ(ids().size(), 7u);
}

TEST_F(PageLoadsTest, AOneTimeLoginIsInNeitherTheHistoryNorTheSession) {
    const std::string login = "https://cloud.test/web-login?t=loads-once&next=%2Fapp";
    remember_one_time_login_url(login);
    const uint64_t id = open("https://a.test/");
    load(0, "https://a.test/", "A");
    load(0, login, "Signing in");
    browser.loads.on_page_report(0, "Signed in", std::nullopt);
    EXPECT_EQ(record(id).url, login);  // the tab still shows where it is
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0]["url"], "https://a.test/");
    EXPECT_EQ(dump_json(store.store_get(kSessionKey)), R"({"tabs":[],"activeIndex":0})");
}

TEST_F(PageLoadsTest, CancelledLoadsAndDownloadsShowNoErrorPage) {
    open("https://a.test/");
    struct Case { const char* domain; int code; };
    for (auto [domain, code] : std::initializer_list<Case>{
             {"WebKitNetworkError", 302}, {"WebKitPolicyError", 102}, {"g-io-error-quark", 19}}) {
        host.loads.clear();
        fail_load(0, "https://a.test/x", domain, code, "stopped");
        report(0, Kind::load_finished, "https://a.test/");
        EXPECT_TRUE(host.loads.empty()) << domain << " " << code;
    }
    // A built-in page that fails never loops into another.
    fail_load(0, "ql://localhost/newtab", "WebKitNetworkError", 399, "broken");
    report(0, Kind::load_finished, "ql://localhost/newtab");
    EXPECT_TRUE(host.loads.empty());
}

TEST_F(PageLoadsTest, ACrashedPageIsReplacedByTheCrashPage) {
    const uint64_t id = open("https://a.test/");
    load(0, "https://a.test/", "A");
    load(0, "https://b.test/", "B");
    report(0, Kind::crashed, "https://b.test/");
    const std::string page = crash_page_url("https://b.test/");
    EXPECT_EQ(host.last_load("tab-0"), page);
    load(0, page, "Tab crashed");
    const auto tab = record(id);
    EXPECT_EQ(tab.back, std::vector<std::string>{"https://a.test/"});  // the crash page took b's place
    EXPECT_EQ(tabs().get_tab(id)["display"], "https://b.test/");
    // The crash page going down too does not reopen it.
    host.loads.clear();
    report(0, Kind::crashed, page);
    EXPECT_TRUE(host.loads.empty());
    // Back goes to a; forward then retries b itself.
    tabs().tab_go_back_forward(id, true);
    EXPECT_EQ(record(id).forward, std::vector<std::string>{"https://b.test/"});
}

TEST_F(PageLoadsTest, APageReportSetsTitleAndIconWithoutAnotherComplete) {
    const uint64_t id = open("https://a.test/");
    load(0, "https://a.test/", "");
    const size_t updates = changes().size();
    browser.loads.on_page_report(0, "Reported", "https://a.test/icon.png");
    EXPECT_EQ(record(id).title, "Reported");
    EXPECT_EQ(record(id).favicon, "https://a.test/icon.png");
    EXPECT_EQ(history()[0]["title"], "Reported");
    EXPECT_EQ(changes().size(), updates);
    EXPECT_EQ((*events.last("tabs-state"))["tabs"][0]["favicon"], "https://a.test/icon.png");

    // A report that leaves the icon out (the page script's first one) keeps it; an empty one clears it.
    browser.loads.on_page_report(0, "Later", std::nullopt);
    EXPECT_EQ(record(id).title, "Later");
    EXPECT_EQ(record(id).favicon, "https://a.test/icon.png");
    browser.loads.on_page_report(0, std::nullopt, "");
    EXPECT_EQ(record(id).title, "Later");
    EXPECT_EQ(record(id).favicon, "");
}

TEST_F(PageLoadsTest, AViewWithoutATabIsIgnored) {
    report(3, Kind::load_committed, "https://a.test/");
    report(3, Kind::crashed, "https://a.test/");
    fail_load(3, "https://a.test/", "g-resolver-error-quark", 0, "x");
    report(3, Kind::load_finished, "https://a.test/");
    EXPECT_TRUE(events.named("tab-updated").empty());
    EXPECT_TRUE(history().is_null());
    EXPECT_TRUE(host.loads.empty());
}

TEST_F(PageLoadsTest, ANavigationWritesItsVisitOnceTheTitleIsKnownOrTheLoadEnds) {
    open("https://a.test/");
    report(0, Kind::load_started, "https://a.test/");
    report(0, Kind::load_committed, "https://a.test/");
    report(0, Kind::title_changed, "https://a.test/", "");
    EXPECT_TRUE(history().is_null()) << "the visit waits for the page's title";
    report(0, Kind::title_changed, "https://a.test/", "Page A");
    EXPECT_EQ(dump_json(history()[0]["title"]), R"("Page A")");
    const Json written = history();
    report(0, Kind::load_finished, "https://a.test/");
    EXPECT_EQ(dump_json(history()), dump_json(written)) << "the load's end writes nothing more";

    // No title by the load's end: the visit is written then, under its address.
    report(0, Kind::load_started, "https://b.test/");
    report(0, Kind::load_committed, "https://b.test/");
    EXPECT_EQ(history().size(), 1u);
    report(0, Kind::load_finished, "https://b.test/");
    EXPECT_EQ(history()[0]["title"], "https://b.test/");

    // A load replaced before its title or end still counts.
    report(0, Kind::load_started, "https://c.test/");
    report(0, Kind::load_committed, "https://c.test/");
    report(0, Kind::load_committed, "https://d.test/");
    report(0, Kind::title_changed, "https://d.test/", "Page D");
    ASSERT_EQ(history().size(), 4u);
    EXPECT_EQ(history()[0]["title"], "Page D");
    EXPECT_EQ(history()[1]["url"], "https://c.test/");
}

TEST_F(PageLoadsTest, OneFrameSendsOneTabsStateBuiltFromTheStripAsItIsThen) {
    const uint64_t id = open("https://a.test/");
    std::vector<std::function<void()>> frames;
    tabs().set_frame_scheduler([&](std::function<void()> fn) { frames.push_back(std::move(fn)); });
    const size_t sent = events.named("tabs-state").size();
    load(0, "https://a.test/", "Page A");
    EXPECT_EQ(events.named("tabs-state").size(), sent) << "nothing before the frame ends";
    ASSERT_EQ(frames.size(), 1u);
    frames[0]();
    ASSERT_EQ(events.named("tabs-state").size(), sent + 1);
    const Json state = *events.last("tabs-state");
    EXPECT_EQ(state["tabs"][0]["title"], "Page A");
    EXPECT_EQ(state["tabs"][0]["loading"], false);
    EXPECT_EQ(state["activeId"], id);
    // A frame with nothing new to send sends nothing.
    tabs().flush_tabs_state();
    EXPECT_EQ(events.named("tabs-state").size(), sent + 1);
}

}  // namespace
}  // namespace velmora
