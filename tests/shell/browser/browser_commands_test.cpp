#include "shell/browser/browser_commands.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "shell/desktop/desktop_commands.hpp"
#include "support/null_desktop.hpp"
#include "support/browser_fakes.hpp"
#include "support/shell_fixture.hpp"

namespace velmora {
namespace {

using testing::BrowserFixture;

Json js(const char* text) { return parse_json(text).value(); }

struct TabCommands : BrowserFixture {
    std::vector<std::string> urls() {
        std::vector<std::string> out;
        for (const auto& t : tabs().snapshot().tabs) out.push_back(t.url);
        return out;
    }
    size_t active_position() {
        const auto s = tabs().snapshot();
        for (size_t i = 0; i < s.tabs.size(); ++i)
            if (s.active == s.tabs[i].id) return i;
        return 99;
    }
};

TEST_F(TabCommands, ShellReadyRestoresTheSession) {
    struct Case { const char* session; std::vector<std::string> urls; size_t active; };
    const std::vector<Case> cases = {
        {R"({"tabs":["https://t0.test/","https://t1.test/","https://t2.test/","https://t3.test/","https://t4.test/",)"
         R"("https://t5.test/","https://t6.test/","https://t7.test/","https://t8.test/","https://t9.test/"],"activeIndex":9})",
         {"https://t0.test/", "https://t1.test/", "https://t2.test/", "https://t3.test/", "https://t4.test/",
          "https://t5.test/", "https://t6.test/", "https://t7.test/"},
         7},
        {R"({"tabs":["https://a.test/","https://b.test/"],"activeIndex":-1})", {"https://a.test/", "https://b.test/"}, 0},
        {R"({"tabs":["https://a.test/","https://b.test/"],"activeIndex":2.5})", {"https://a.test/", "https://b.test/"}, 0},
        {R"({"tabs":["https://a.test/",5,"https://b.test/"],"activeIndex":1})", {"https://a.test/", "https://b.test/"}, 1},
        // An address no tab may open is skipped; the others still come back.
        {R"j({"tabs":["javascript:alert(1)","https://b.test/"],"activeIndex":0})j", {"https://b.test/"}, 0},
        {R"({"tabs":[]})", {"ql://localhost/newtab"}, 0},
        {R"("broken")", {"ql://localhost/newtab"}, 0},
    };
    for (const auto& c : cases) {
        for (uint64_t id : ids()) tabs().remove_tab(id);
        store.store_set_key(kSessionKey, js(c.session));
        ASSERT_TRUE(shell_ready(browser).has_value());
        EXPECT_EQ(urls(), c.urls) << c.session;
        EXPECT_EQ(active_position(), c.active) << c.session;
    }
}

TEST_F(TabCommands, ShellReadyAfterAReloadOnlyRepublishesTheStrip) {
    ASSERT_TRUE(shell_ready(browser).has_value());
    ASSERT_EQ(ids().size(), 1u);
    events.clear();
    const size_t loads = host.loads.size();
    ASSERT_TRUE(shell_ready(browser).has_value());
    EXPECT_EQ(ids().size(), 1u);
    EXPECT_EQ(host.loads.size(), loads);
    EXPECT_EQ(events.named("tabs-state").size(), 1u);
}

TEST_F(TabCommands, UpdateNavigatesAndActivatesAsAsked) {
    const uint64_t a = open("https://a.test/");
    const uint64_t b = open("https://b.test/");
    // No id: the active tab navigates, and the answer is null.
    auto r = tabs_update(browser, std::nullopt, js(R"({"url":"c.test"})"));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(host.last_load("tab-1"), "https://c.test");
    // active false changes nothing and answers the tab.
    r = tabs_update(browser, a, js(R"({"active":false})"));
    EXPECT_EQ((*r)["id"], a);
    EXPECT_EQ(active(), b);
    r = tabs_update(browser, a, js(R"({"active":true})"));
    EXPECT_EQ(active(), a);
    EXPECT_TRUE((*r)["active"].get<bool>());
    // An id that names no tab opens a new active tab; the answer is null.
    r = tabs_update(browser, 99, js(R"({"url":"d.test"})"));
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(ids().size(), 3u);
    // Props of another shape do nothing.
    EXPECT_EQ((*tabs_update(browser, a, js(R"({"url":5,"active":"yes"})")))["id"], a);
    EXPECT_FALSE(tabs_update(browser, a, js(R"j({"url":"javascript:alert(1)"})j")).has_value());
}

TEST_F(TabCommands, CreateDefaultsToActive) {
    open("https://a.test/");
    auto r = tabs_create(browser, "https://b.test/", std::nullopt);
    EXPECT_EQ(active(), (*r)["id"]);
    r = tabs_create(browser, "https://c.test/", false);
    EXPECT_NE(active(), (*r)["id"]);
}

TEST_F(TabCommands, RunCommandNamesAreExact) {
    const uint64_t a = open("https://a.test/");
    tabs().update_tab_in_slot(0, [](TabRecord& t) { apply_reported_navigation(t, "https://b.test/"); });
    ASSERT_TRUE(shell_run_command(browser, "back", nullptr).has_value());
    EXPECT_EQ(record(a).url, "https://a.test/");
    shell_run_command(browser, "forward", nullptr);
    EXPECT_EQ(record(a).url, "https://b.test/");
    host.loads.clear();
    shell_run_command(browser, "reload", nullptr);
    EXPECT_EQ(host.last_load("tab-0"), "https://b.test/");
    shell_run_command(browser, "zoom-in", nullptr);
    EXPECT_DOUBLE_EQ(host.zooms["tab-0"], 1.2);
    shell_run_command(browser, "zoom-out", nullptr);
    shell_run_command(browser, "zoom-out", nullptr);
    EXPECT_NEAR(host.zooms["tab-0"], 1 / 1.2, 1e-12);
    shell_run_command(browser, "zoom-reset", nullptr);
    EXPECT_DOUBLE_EQ(host.zooms["tab-0"], 1.0);
    shell_run_command(browser, "new-tab", nullptr);
    EXPECT_EQ(ids().size(), 2u);
    EXPECT_EQ(tabs().get_tab(ids()[1])["url"], "ql://localhost/newtab");
    shell_run_command(browser, "close-tab", nullptr);
    EXPECT_EQ(ids(), std::vector<uint64_t>{a});
    int settings = 0;
    shell_run_command(browser, "settings", [&] { ++settings; });
    EXPECT_EQ(settings, 1);

    events.clear();
    shell_run_command(browser, "Back", nullptr);
    EXPECT_EQ(record(a).url, "https://b.test/");
    const auto commands = events.named("app-command");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].kind, "shell");
    EXPECT_EQ(dump_json(commands[0].payload), R"("Back")");
}

TEST_F(TabCommands, ViewportPlacesTheSidePanelAndTheActiveTab) {
    open("https://a.test/");
    ASSERT_TRUE(shell_viewport(browser, js(R"({"x":380,"y":88,"w":0,"h":500.5})"), js(R"({"x":0,"y":88,"w":-5,"h":700})"))
                    .has_value());
    auto side = host.place("sidebar");
    EXPECT_EQ(std::vector<double>({side.x, side.y, side.w, side.h}), std::vector<double>({0, 88, 0, 700}));
    auto tab = host.place("tab-0");
    EXPECT_EQ(std::vector<double>({tab.x, tab.y, tab.w, tab.h}), std::vector<double>({380, 88, 1, 500.5}));
    EXPECT_EQ(tabs().snapshot().viewport->w, 0);
    // Not a rectangle: that part stays.
    shell_viewport(browser, js(R"({"x":1,"y":2,"w":3})"), js(R"("left")"));
    EXPECT_EQ(host.place("tab-0").x, 380);
    EXPECT_EQ(host.place("sidebar").w, 0);
}

TEST_F(TabCommands, StopAndFindActOnTheTabsWebViewOrFail) {
    const uint64_t a = open("https://a.test/");
    ASSERT_TRUE(tabs_stop(browser, std::nullopt).has_value());
    ASSERT_TRUE(tabs_find(browser, a, "needle", js(R"({"caseSensitive":true})")).has_value());
    ASSERT_TRUE(tabs_find(browser, a, "hay", Json::object()).has_value());
    ASSERT_TRUE(tabs_find_stop(browser, a).has_value());
    EXPECT_EQ(host.actions, (std::vector<std::string>{"stop tab-0", "find tab-0 needle (case)", "find tab-0 hay",
                                                      "find-stop tab-0"}));
    EXPECT_EQ(tabs_stop(browser, 9).error(), "There is no tab with the id 9.");
    EXPECT_EQ(tabs_find(browser, 9, "x", Json::object()).error(), "There is no tab with the id 9.");
    EXPECT_EQ(tabs_find_stop(browser, 9).error(), "There is no tab with the id 9.");
    tabs().remove_tab(a);
    EXPECT_EQ(tabs_stop(browser, std::nullopt).error(), "There is no open tab.");
    EXPECT_EQ(host.actions.size(), 4u);
}

// The browser's commands as a page calls them, through the command layer.
struct BrowserCommandCalls : testing::ShellFixture {
    boost::asio::io_context io;
    Store store{io.get_executor(), StoreArea{}, StoreArea{}};
    testing::FakeTabHost host;
    testing::RecordingEvents events;
    testing::FakeOpener opener;
    testing::TempFolder downloads_folder;
    Browser browser{host, store, events, opener, io.get_executor(), downloads_folder.path};
    testing::NullDesktop desktop;
    BrowserCommandCalls() { add_browser_commands(commands, browser, desktop); }
    std::string answer(const std::string& cmd, Json args) {
        auto r = call("main", cmd, std::move(args));
        return r ? dump_json(*r) : "error: " + r.error();
    }
};

// Tab ids are signed 64-bit integers; a negative one names no tab.
TEST_F(BrowserCommandCalls, ANegativeTabIdNamesNoTab) {
    ASSERT_TRUE(browser.tabs.create_tab("https://a.test/", true).has_value());
    const auto before = dump_json(browser.tabs.query_tabs(Json::object()));
    struct Case { const char* cmd; Json args; std::string want; };
    const std::vector<Case> cases = {
        {"tabs_remove", {{"tabId", -1}}, "null"},
        {"tabs_switch", {{"tabId", -1}}, "null"},
        {"tabs_get", {{"tabId", -1}}, "null"},
        {"tabs_reload", {{"tabId", -1}}, "null"},
        {"tabs_stop", {{"tabId", -1}}, "error: There is no tab with the id -1."},
        {"tabs_find_stop", {{"tabId", -9223372036854775807LL - 1}}, "error: There is no tab with the id -9223372036854775808."},
        {"tabs_get", {{"tabId", 1.5}}, "error: invalid args `tabId` for command `tabs_get`: invalid type: floating-point number, expected a 64-bit integer"},
        {"tabs_get", {{"tabId", 9223372036854775808ULL}},
         "error: invalid args `tabId` for command `tabs_get`: invalid value: integer 9223372036854775808, expected a 64-bit integer"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.cmd, c.args), c.want) << c.cmd << " " << dump_json(c.args);
    EXPECT_EQ(dump_json(browser.tabs.query_tabs(Json::object())), before);
}

// With the main window gone its tab views went too: no tab without a web view.
TEST_F(BrowserCommandCalls, NoTabIsOpenedWithoutItsWebView) {
    {
        std::lock_guard lock(host.mutex);
        host.views.clear();
    }
    EXPECT_EQ(answer("tabs_create", {{"url", "https://a.test/"}}), std::string("error: ") + kNoBrowserWindowText);
    EXPECT_EQ(dump_json(browser.tabs.query_tabs(Json::object())), "[]");
    EXPECT_TRUE(host.loads.empty());
}

}  // namespace
}  // namespace velmora
