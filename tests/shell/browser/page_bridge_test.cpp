// The page bridge's bookkeeping: a request waits for the answer of the tab it went to, and for
// nothing else; the delivery script looks for the content script the set number of times.
#include "shell/browser/page_bridge.hpp"

#include <jsc/jsc.h>

#include <memory>
#include <optional>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/embedded.hpp"
#include "shell/browser/browser_commands.hpp"
#include "support/browser_fakes.hpp"
#include "support/shell_fixture.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

struct Outcome {
    std::atomic<bool> done{false};
    Json value;
};

Task<void> run_request(AppState& app, std::string label, Json message, PageRequestTiming timing,
                       std::shared_ptr<Outcome> out) {
    out->value = co_await request_page_in_view(app, std::move(label), std::move(message), timing);
    out->done = true;
}

struct PageBridgeFixture : testing::ShellFixture {
    PageBridgeFixture() {
        add_page_bridge_commands(commands);
        // Tab pages may call page_bridge only while they show a web page.
        for (int i = 0; i < 8; ++i) views.set_url("tab-" + std::to_string(i), "https://site.example/" + std::to_string(i));
    }

    std::shared_ptr<Outcome> start(const std::string& label, Json message, PageRequestTiming timing = {}) {
        auto out = std::make_shared<Outcome>();
        runtime.spawn(run_request(state, label, std::move(message), timing, out));
        return out;
    }

    // The id of the n-th delivery script started, once it has been.
    std::string delivered_id(size_t n) {
        EXPECT_TRUE(loop.run_until([&] { return views.evaluated_in_worlds().size() > n; })) << "nothing delivered";
        const auto scripts = views.evaluated_in_worlds();
        if (scripts.size() <= n) return {};
        std::smatch m;
        const std::string& script = scripts[n].script;
        if (!std::regex_search(script, m, std::regex("var rid = \"([^\"]*)\""))) return {};
        return m[1];
    }

    Result<Json> answer(const std::string& from, const std::string& id, Json resp) {
        return call(from, "page_bridge", Json{{"kind", "response"}, {"payload", {{"reqId", id}, {"resp", std::move(resp)}}}});
    }

    Json wait(const std::shared_ptr<Outcome>& out) {
        EXPECT_TRUE(loop.run_until([&] { return out->done.load(); })) << "the request never ended";
        return out->value;
    }

    // Lets the runtime and the UI thread run a little, for a test that shows something does not happen.
    void settle() {
        for (int i = 0; i < 5; ++i) {
            loop.drain();
            std::this_thread::sleep_for(2ms);
        }
    }
};

TEST_F(PageBridgeFixture, TheAskedTabsAnswerCompletesTheRequest) {
    auto out = start("tab-2", Json{{"action", "read_page"}});
    const std::string id = delivered_id(0);
    EXPECT_EQ(id, "c1");  // the first request of a run
    const auto script = views.evaluated_in_worlds()[0];
    EXPECT_EQ(script.view, "tab-2");
    EXPECT_EQ(script.world, kContentWorld);
    EXPECT_NE(script.script.find("var msg = {\"action\":\"read_page\"};"), std::string::npos);

    auto r = answer("tab-2", id, Json{{"ok", true}, {"data", "done"}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(dump_json(wait(out)), R"({"ok":true,"data":"done"})");
    EXPECT_EQ(views.evaluated().size(), 0u);  // nothing ran in the page's own world
}

TEST_F(PageBridgeFixture, AnAnswerFromAnotherTabLeavesTheRequestWaiting) {
    auto out = start("tab-0", Json{{"action", "read_page"}});
    const std::string id = delivered_id(0);
    auto forged = answer("tab-1", id, Json{{"ok", true}, {"data", "forged"}});
    ASSERT_TRUE(forged.has_value());
    EXPECT_TRUE(forged->is_null());
    settle();
    EXPECT_FALSE(out->done.load());

    ASSERT_TRUE(answer("tab-0", id, Json{{"ok", true}, {"data", "genuine"}}).has_value());
    EXPECT_EQ(dump_json(wait(out)), R"({"ok":true,"data":"genuine"})");
}

TEST_F(PageBridgeFixture, ConcurrentRequestsGetTheirOwnIdsAndAnswers) {
    auto first = start("tab-0", Json{{"action", "read_page"}});
    const std::string first_id = delivered_id(0);
    auto second = start("tab-0", Json{{"action", "page_metrics"}});
    const std::string second_id = delivered_id(1);
    EXPECT_NE(first_id, second_id);

    ASSERT_TRUE(answer("tab-0", second_id, "two").has_value());
    ASSERT_TRUE(answer("tab-0", first_id, "one").has_value());
    EXPECT_EQ(dump_json(wait(first)), "\"one\"");
    EXPECT_EQ(dump_json(wait(second)), "\"two\"");
}

TEST_F(PageBridgeFixture, ASilentPageGivesNullAtTheDeadlineAndItsLateAnswerIsDropped) {
    PageRequestTiming timing;
    timing.deadline = 30ms;
    auto out = start("tab-0", Json{{"action", "fill"}}, timing);
    const std::string id = delivered_id(0);
    EXPECT_TRUE(wait(out).is_null());
    EXPECT_FALSE(state.page_requests.take_answer(id, "tab-0").has_value());
    auto late = answer("tab-0", id, "too late");
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(late->is_null());
}

TEST_F(PageBridgeFixture, AViewThatDoesNotExistAnswersNullAtOnce) {
    views.remove_view("tab-5");
    auto out = start("tab-5", Json{{"action", "read_page"}});
    EXPECT_TRUE(wait(out).is_null());
    EXPECT_TRUE(views.evaluated_in_worlds().empty());
    EXPECT_FALSE(state.page_requests.take_answer("c1", "tab-5").has_value());
}

TEST_F(PageBridgeFixture, MalformedAnswersAreIgnoredAndAMissingRespMeansNull) {
    auto out = start("tab-0", Json{{"action", "read_page"}});
    const std::string id = delivered_id(0);
    for (const Json& payload : std::initializer_list<Json>{
             Json("text"), Json::array({id, 1}), Json{{"reqId", 1}}, Json{{"resp", "x"}},
             Json{{"reqId", id + "0"}, {"resp", "x"}}, nullptr}) {
        auto r = call("tab-0", "page_bridge", Json{{"kind", "response"}, {"payload", payload}});
        ASSERT_TRUE(r.has_value()) << dump_json(payload) << ": " << r.error();
        EXPECT_TRUE(r->is_null());
    }
    for (const char* kind : {"Response", "answer", ""}) {
        auto r = call("tab-0", "page_bridge", Json{{"kind", kind}, {"payload", {{"reqId", id}, {"resp", "x"}}}});
        ASSERT_TRUE(r.has_value()) << kind;
    }
    settle();
    EXPECT_FALSE(out->done.load());

    ASSERT_TRUE(call("tab-0", "page_bridge", Json{{"kind", "response"}, {"payload", {{"reqId", id}}}}).has_value());
    EXPECT_TRUE(wait(out).is_null());
}

struct CaptureOutcome {
    std::atomic<bool> done{false};
    Result<Json> value = fail("no answer");
};

Task<void> run_capture(AppState& app, std::shared_ptr<CaptureOutcome> out) {
    out->value = co_await tabs_capture_active(app);
    out->done = true;
}

TEST_F(PageBridgeFixture, TabCaptureAnswersTheActiveTabsPictureOrWhyThereIsNone) {
    auto capture = [&] {
        auto out = std::make_shared<CaptureOutcome>();
        runtime.spawn(run_capture(state, out));
        EXPECT_TRUE(loop.run_until([&] { return out->done.load(); }));
        return out->value;
    };
    EXPECT_EQ(capture().error(), "no active tab");

    boost::asio::io_context io;
    Store store{io.get_executor(), StoreArea{}, StoreArea{}};
    testing::FakeTabHost host;
    testing::RecordingEvents events;
    testing::FakeOpener opener;
    testing::TempFolder folder;
    Browser browser{host, store, events, opener, io.get_executor(), folder.path};
    state.browser = &browser;
    EXPECT_EQ(capture().error(), "no active tab");
    ASSERT_TRUE(browser.tabs.create_tab("https://a.test/", true).has_value());
    ASSERT_TRUE(browser.tabs.create_tab("https://b.test/", true).has_value());
    host.picture = TabCapture{"data:image/jpeg;base64,AAAA", 900, 700};
    const auto pictured = capture();
    EXPECT_EQ(pictured ? *pictured : Json(pictured.error()), Json("data:image/jpeg;base64,AAAA"));
    EXPECT_EQ(host.captures, std::vector<std::string>{"tab-1"});
    {
        std::lock_guard lock(host.mutex);
        host.views.erase("tab-1");
    }
    EXPECT_EQ(capture().error(), "the active tab is not available");
    state.browser = nullptr;
}

TEST_F(PageBridgeFixture, OnlyTabWebViewsMayUseTheBridge) {
    struct Case { const char* label; bool allowed; };
    for (auto [label, allowed] : std::initializer_list<Case>{
             {"tab-0", true}, {"tab-7", true}, {"tab-", true}, {"tab", false}, {"tabs-1", false},
             {"sidebar", false}, {"main", false}, {"options", false}, {"", false}}) {
        CallOrigin origin{label, "main", "https://site.example/"};
        auto r = page_bridge(state, origin, "report", Json{{"url", "https://site.example/"}, {"title", "t"}});
        if (allowed) {
            EXPECT_TRUE(r.has_value()) << label;
        } else {
            ASSERT_FALSE(r.has_value()) << label;
            EXPECT_EQ(r.error(), "page_bridge is only callable from tab webviews") << label;
        }
    }
}

// Runs the delivery script in a bare JavaScript context whose timers the test fires by hand.
struct DeliveryRun {
    int looks = 0;                // how many times the content script was looked for
    std::vector<int> delays;      // the delay of every timer the script set
    std::string delivered;        // JSON of [rid, msg] handed to the content script, if any
    std::string null_answer;      // JSON of the page_bridge arguments sent instead, if any
};

DeliveryRun run_delivery(const PageRequestTiming& timing, int defined_after_looks, bool deliver_throws_once = false) {
    JSCContext* ctx = jsc_context_new();
    const std::string prelude = R"js(
      var window = globalThis;
      var looks = 0, delays = [], pending = [], delivered = '', nullAnswer = '';
      var definedAfter = )js" + std::to_string(defined_after_looks) + R"js(, throwsOnce = )js" +
                                (deliver_throws_once ? "true" : "false") + R"js(;
      function setTimeout(fn, ms) { delays.push(ms); pending.push(fn); }
      window.__VELMORA__ = { invoke: function (cmd, args) {
        nullAnswer = JSON.stringify([cmd, args]); return Promise.resolve(null); } };
      Object.defineProperty(window, '__avoContentDeliver', { configurable: true, get: function () {
        looks += 1;
        if (definedAfter < 0 || looks <= definedAfter) return undefined;
        return function (rid, msg) {
          if (throwsOnce) { throwsOnce = false; throw new Error('not yet'); }
          delivered = JSON.stringify([rid, msg]);
        };
      } });
    )js";
    g_object_unref(jsc_context_evaluate(ctx, prelude.c_str(), -1));
    const std::string script = delivery_script("c7", Json{{"action", "scroll"}, {"direction", "up"}}, timing);
    g_object_unref(jsc_context_evaluate(ctx, script.c_str(), -1));
    g_object_unref(jsc_context_evaluate(ctx, "for (var i = 0; i < 100 && pending.length; i++) pending.shift()();", -1));
    JSCValue* result = jsc_context_evaluate(ctx, "JSON.stringify([looks, delays, delivered, nullAnswer])", -1);
    char* text = jsc_value_to_string(result);
    auto parsed = parse_json(text ? text : "null");
    g_free(text);
    g_object_unref(result);
    g_object_unref(ctx);
    DeliveryRun run;
    if (!parsed || !parsed->is_array()) return run;
    run.looks = (*parsed)[0].get<int>();
    for (const auto& d : (*parsed)[1]) run.delays.push_back(d.get<int>());
    run.delivered = (*parsed)[2].get<std::string>();
    run.null_answer = (*parsed)[3].get<std::string>();
    return run;
}

TEST(DeliveryScript, APageWithoutTheContentScriptAnswersNullAfterThirteenLooks) {
    const auto run = run_delivery(PageRequestTiming{}, -1);
    EXPECT_EQ(run.looks, 13);
    EXPECT_EQ(run.delays, std::vector<int>(12, 400));  // at 0, 0.4, ... 4.8 s
    EXPECT_EQ(run.delivered, "");
    EXPECT_EQ(run.null_answer, R"(["page_bridge",{"kind":"response","payload":{"reqId":"c7","resp":null}}])");
}

TEST(DeliveryScript, TheRequestIsHandedOverOnceTheContentScriptAppears) {
    struct Case { int defined_after; bool throws_once; int looks; size_t timers; };
    for (auto c : std::initializer_list<Case>{{0, false, 1, 0}, {5, false, 6, 5}, {12, false, 13, 12},
                                              {0, true, 2, 1}, {12, true, 13, 12}}) {
        SCOPED_TRACE(::testing::Message() << "defined after " << c.defined_after << " looks, throws " << c.throws_once);
        const auto run = run_delivery(PageRequestTiming{}, c.defined_after, c.throws_once);
        EXPECT_EQ(run.looks, c.looks);
        EXPECT_EQ(run.delays.size(), c.timers);
        const bool gave_up = c.throws_once && c.defined_after == 12;  // the 13th look threw
        EXPECT_EQ(run.delivered, gave_up ? "" : R"(["c7",{"action":"scroll","direction":"up"}])");
        EXPECT_EQ(run.null_answer.empty(), !gave_up);
    }
}

TEST(DeliveryScript, TheAttemptsAndTheirIntervalAreParameters) {
    PageRequestTiming timing;
    timing.attempts = 3;
    timing.attempt_interval = 5ms;
    const auto run = run_delivery(timing, -1);
    EXPECT_EQ(run.looks, 3);
    EXPECT_EQ(run.delays, (std::vector<int>{5, 5}));
    EXPECT_FALSE(run.null_answer.empty());
}

TEST(TabScript, JoinsTheThreeScriptsInOrder) {
    const std::string script = build_tab_script();
    const size_t shim = script.find("window.__avoContentDeliver = function");
    const size_t content = script.find("window.__brellixLoaded = true");
    const size_t hooks = script.find("kind: 'report'");
    ASSERT_NE(shim, std::string::npos);
    ASSERT_NE(content, std::string::npos);
    ASSERT_NE(hooks, std::string::npos);
    EXPECT_LT(shim, content);
    EXPECT_LT(content, hooks);
    EXPECT_EQ(script.find("\n;\n"), embedded_file("content-shim.js").size());
}

}  // namespace
}  // namespace velmora
