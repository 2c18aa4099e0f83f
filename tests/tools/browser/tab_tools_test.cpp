// The tab tools on the real tab strip over recording web views: what they answer, and that they
// never claim to have done what they did not.
#include "tools/browser/tab_tools.hpp"

#include <future>

#include <gtest/gtest.h>

#include "shell/browser/browser.hpp"
#include "support/brain_fixture.hpp"
#include "support/browser_fakes.hpp"
#include "tools/browser/tab_lookup.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

struct TabToolsFixture : testing::BrainFixture {
    testing::FakeTabHost host;
    testing::RecordingEvents events;
    testing::FakeOpener opener;
    testing::TempFolder downloads;
    Browser browser{host, *store, events, opener, runtime.executor(), downloads.path};

    TabToolsFixture() { state.browser = &browser; }
    ~TabToolsFixture() override { state.browser = nullptr; }

    uint64_t open(const std::string& url) {
        auto r = browser.tabs.create_tab(url, true);
        EXPECT_TRUE(r.has_value());
        return r ? (*r)["id"].get<uint64_t>() : 0;
    }
    // Runs a tool task with a bound, so a tool that waits where it must not fails here.
    std::string finish(Task<std::string> task, std::chrono::seconds bound = 30s) {
        auto f = asio::co_spawn(asio::make_strand(runtime.context()), std::move(task), asio::use_future);
        if (f.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "the tool was still waiting after " << bound.count() << " s";
            return {};
        }
        return f.get();
    }
};

TEST_F(TabToolsFixture, SwitchAndCloseSayWhenNoTabHasTheId) {
    const uint64_t first = open("https://a.test/");
    const uint64_t second = open("https://b.test/");
    struct Case { const char* tool; Json id; std::string want; };
    const std::vector<Case> cases = {
        {"switch_tab", 7, "No tab with id 7. Call list_tabs first."},
        {"close_tab", 7, "No tab with id 7. Call list_tabs first."},
        {"close_tab", nullptr, "No tab with id 0. Call list_tabs first."},
        {"switch_tab", 2.5, "Invalid tab id: 2.5. Call list_tabs first."},
        {"close_tab", "abc", "Invalid tab id: abc. Call list_tabs first."},
    };
    for (const auto& c : cases) {
        const Json args = c.id.is_null() ? Json::object() : Json{{"id", c.id}};
        const std::string got = std::string(c.tool) == "switch_tab" ? switch_tab_tool(browser, args) : close_tab_tool(browser, args);
        EXPECT_EQ(got, c.want) << c.tool << " " << dump_json(c.id);
    }
    // Nothing changed.
    EXPECT_EQ(browser.tabs.snapshot().tabs.size(), 2u);
    EXPECT_EQ(browser.tabs.snapshot().active, second);
    EXPECT_EQ(switch_tab_tool(browser, Json{{"id", std::to_string(first)}}), "Switched to tab " + std::to_string(first) + " (unknown).");
    EXPECT_EQ(browser.tabs.snapshot().active, first);
    EXPECT_EQ(close_tab_tool(browser, Json{{"id", second}}), "Closed tab " + std::to_string(second) + ".");
    EXPECT_EQ(browser.tabs.snapshot().tabs.size(), 1u);
}

TEST_F(TabToolsFixture, GoBackWithNoEarlierPageAnswersAtOnceWithoutWaitingForALoad) {
    open("https://a.test/");
    TabToolTimings timings;
    timings.load_wait = std::chrono::minutes(10);  // a wait here would outlast the bound
    EXPECT_EQ(finish(go_back_tool(browser, timings)), "There is no earlier page in this tab to go back to.");
    EXPECT_EQ(host.loads.size(), 1u) << "nothing more was loaded";
}

TEST_F(TabToolsFixture, NavigateTrimsRefusesOtherSchemesAndSaysWhenTheLoadTimedOut) {
    open("https://a.test/");
    TabToolTimings timings;
    timings.load_wait = 50ms;
    timings.settle = 0ms;
    // No page reports in this test, so every load runs out of time.
    EXPECT_EQ(finish(navigate_tool(browser, Json{{"url", "  example.com/x \n"}}, timings)),
              "Started loading https://example.com/x, but it had not finished loading after 0.05 seconds. Call read_page to "
              "see what the tab shows now.");
    EXPECT_EQ(host.last_load("tab-0"), "https://example.com/x");
    for (const char* refused : {"ftp://files.test/a", "javascript:alert(1)", "file:///etc/passwd", "data:text/html,hi",
                                "chrome://settings"})
        EXPECT_EQ(finish(navigate_tool(browser, Json{{"url", refused}}, timings)),
                  std::string("Cannot open ") + refused + ": navigate opens only http and https addresses (and about:blank).");
    EXPECT_EQ(host.last_load("tab-0"), "https://example.com/x") << "a refused address is never loaded";

    struct Case { const char* arg; const char* url; };
    for (auto c : std::initializer_list<Case>{{"HTTPS://Site.test/", "HTTPS://Site.test/"},
                                             {"localhost:3000/app", "https://localhost:3000/app"},
                                             {"about:blank", "about:blank"},
                                             {"news.test", "https://news.test"}}) {
        const auto target = navigate_target(std::make_unique<Json>(c.arg).get());
        EXPECT_EQ(target.url, c.url) << c.arg;
        EXPECT_FALSE(target.refusal) << c.arg;
    }
    EXPECT_TRUE(navigate_target(nullptr).refusal);
}

TEST_F(TabToolsFixture, ListOpenAndCurrentAddressDescribeTheStrip) {
    EXPECT_EQ(list_tabs_tool(browser), "No open tabs.");
    EXPECT_EQ(get_current_url_tool(browser), "No active tab found.");
    EXPECT_EQ(open_tab_tool(browser, Json{{"url", " a.test "}, {"active", 0}}),
              "Opened a new tab at https://a.test (tab id 1). Call read_page if you need to work with its contents.");
    EXPECT_EQ(open_tab_tool(browser, Json{{"active", false}}), "Opened a new tab (tab id 2).");
    EXPECT_EQ(list_tabs_tool(browser), "[1] (active) (no title) — https://a.test\n[2] (no title) — ql://localhost/newtab");
    EXPECT_EQ(get_current_url_tool(browser), "URL: https://a.test\nTitle: ");
}

TEST(WaitTool, SecondsRoundHalvesUpAndStayWithinOneToTen) {
    struct Case { Json arg; int64_t want; };
    for (const auto& c : std::vector<Case>{{0, 1}, {-4, 1}, {nullptr, 1}, {"soon", 1}, {2.5, 3}, {99, 10}, {"3", 3},
                                           {std::numeric_limits<double>::infinity(), 1}})
        EXPECT_EQ(wait_seconds(&c.arg), c.want) << dump_json(c.arg);
    EXPECT_EQ(wait_seconds(nullptr), 1);
}

}  // namespace
}  // namespace velmora
