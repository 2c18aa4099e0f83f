// The tool call runner: the order of its events, the refusal texts for the model and for the
// panel, site permissions written by approve-always and obeyed afterwards, the site a call is
// decided by, element labels, and what a workflow node (no events) still shows.
#include "tools/tool_runner.hpp"

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "shell/browser/browser.hpp"
#include "support/browser_fakes.hpp"
#include "support/process_probe.hpp"
#include "tools/desktop/shell_tools.hpp"
#include "support/tool_call_fixture.hpp"

namespace velmora {
namespace {

using testing::ToolCallFixture;
using namespace std::chrono_literals;

// A tool that holds a worker of the blocking pool until the test lets it go, as a slow disk or
// a hung network file system would: nothing can interrupt it.
Task<ToolOutput> held_on_pool(asio::thread_pool& pool, std::shared_future<void> released,
                              std::shared_ptr<std::promise<void>> started) {
    auto work = [released, started] {
        started->set_value();
        released.wait();
        return std::string("the late answer");
    };
    std::string text = co_await run_blocking(pool, std::move(work));
    co_return ToolOutput{std::move(text), std::nullopt};
}

struct RunnerFixture : ToolCallFixture {
    RunnerFixture() {
        for (const char* name : {"click", "fill", "read_page", "navigate", "open_tab", "close_tab", "scroll", "list_tabs"})
            add_tool(name);
        state.browser = &browser;
    }
    ~RunnerFixture() override { state.browser = nullptr; }

    Task<ToolResult> call(std::string name, Json args, RuleAgent agent = RuleAgent::no_agent(), bool events = true) {
        return run_tool_call(brain, testing::tool_call("call-1", std::move(name), std::move(args)), std::nullopt, std::move(agent),
                             events);
    }

    // Runs a call that is expected to ask, answers it, and gives back the result.
    ToolResult answered(std::string name, Json args, bool approved, bool always) {
        auto running = start(call(std::move(name), std::move(args)));
        const auto pending = wait_for_pending(1);
        if (!pending.empty()) resolve_confirmation(*brain, pending[0].id, approved, always);
        return running.get();
    }

    uint64_t open_tab(const std::string& url, bool activate) {
        auto tab = browser.tabs.create_tab(url, activate);
        EXPECT_TRUE(tab.has_value());
        return tab && tab->is_object() ? (*tab)["id"].get<uint64_t>() : 0;
    }

    testing::FakeTabHost host;
    testing::RecordingEvents browser_events;
    testing::FakeOpener opener;
    testing::TempFolder downloads;
    Browser browser{host, *store, browser_events, opener, runtime.executor(), downloads.path};
};

TEST_F(RunnerFixture, ADeclinedCallShowsItsEventsInOrderAndNeverRuns) {
    open_tab("https://shop.example/cart", true);
    const ToolResult result = answered("click", Json{{"index", 2}}, false, false);

    EXPECT_EQ(result.text, "The user did not approve this action. Ask the user how to proceed.");
    EXPECT_FALSE(result.image.has_value());
    EXPECT_EQ(event_types(), (std::vector<std::string>{"tool", "confirm", "confirm_resolved", "tool_result"}));
    const Json last = mirror->of_type("tool_result").at(0);
    EXPECT_EQ(dump_json(last), dump_json(Json{{"type", "tool_result"},
                                              {"id", "call-1"},
                                              {"name", "click"},
                                              {"result", "Rejected by user"},
                                              {"rejected", true},
                                              {"label", ""},
                                              {"note", "You did not allow this."}}));
    EXPECT_EQ(mirror->of_type("confirm").at(0)["host"], "shop.example");
    EXPECT_TRUE(calls->list().empty());
}

TEST_F(RunnerFixture, AnApprovedCallRunsWithItsArgumentsAndReportsTheResult) {
    open_tab("https://shop.example/", true);
    const ToolResult result = answered("click", Json{{"index", 2}}, true, false);
    EXPECT_EQ(result.text, "done");
    EXPECT_EQ(calls->list(), std::vector<std::string>{R"(click {"index":2})"});
    EXPECT_EQ(event_types(), (std::vector<std::string>{"tool", "confirm", "confirm_resolved", "tool_result"}));
    EXPECT_EQ(dump_json(mirror->of_type("tool_result").at(0)),
              dump_json(Json{{"type", "tool_result"}, {"id", "call-1"}, {"name", "click"}, {"result", "done"}, {"label", ""}}));
    EXPECT_FALSE(store->store_read("sitePermissions").has_value()) << "approved once: nothing remembered";
}

TEST_F(RunnerFixture, ApproveAlwaysRemembersTheSiteSoItIsNotAskedAgain) {
    write_local({{"sitePermissions", {{"other.example", "ask"}}}});
    open_tab("https://Shop.Example/item", true);
    EXPECT_EQ(answered("fill", Json{{"index", 1}, {"value", "x"}}, true, true).text, "done");
    EXPECT_EQ(dump_json(store->store_get("sitePermissions")), R"({"other.example":"ask","shop.example":"auto"})");

    mirror->clear();
    EXPECT_EQ(run_task(call("click", Json{{"index", 1}})).text, "done");
    EXPECT_EQ(event_types(), (std::vector<std::string>{"tool", "tool_result"}));
    EXPECT_EQ(calls->list().size(), 2u);
}

TEST_F(RunnerFixture, ApproveAlwaysReplacesASitePermissionsValueThatIsNoObjectAndSkipsAnEmptySite) {
    write_local({{"sitePermissions", Json::array({"x"})}});
    open_tab("https://shop.example/", true);
    answered("click", Json::object(), true, true);
    EXPECT_EQ(dump_json(store->store_get("sitePermissions")), R"({"shop.example":"auto"})");

    browser.tabs.remove_tab(browser.tabs.snapshot().active.value_or(0));
    write_local({{"sitePermissions", Json::object()}});
    answered("click", Json::object(), true, true);  // no tab: no site
    EXPECT_EQ(dump_json(store->store_get("sitePermissions")), "{}");
}

TEST_F(RunnerFixture, ABlockedSiteDeniesEvenWhenTheRulesAllow) {
    write_local({{"config", {{"permission", "allow"}}}, {"sitePermissions", {{"bad.example", "blocked"}}}});
    open_tab("https://bad.example/", true);
    const ToolResult result = run_task(call("read_page", Json::object()));
    EXPECT_EQ(result.text, "This action (read_page) is denied by the user's permission rules on bad.example.");
    EXPECT_EQ(event_types(), (std::vector<std::string>{"tool", "tool_result"}));
    EXPECT_EQ(mirror->of_type("tool_result").at(0)["rejected"], true);
    EXPECT_TRUE(calls->list().empty());

    // Without a site the shorter text.
    write_local({{"config", {{"permission", {{"list_tabs", "deny"}}}}}});
    EXPECT_EQ(run_task(call("list_tabs", Json::object())).text,
              "This action (list_tabs) is denied by the user's permission rules.");
}

TEST_F(RunnerFixture, UnderModeAskOnlyTheActingToolsAsk) {
    write_local({{"settings", {{"permissionMode", "ask"}}}});
    open_tab("https://shop.example/", true);
    EXPECT_EQ(run_task(call("read_page", Json::object())).text, "done");
    EXPECT_EQ(run_task(call("scroll", Json::object())).text, "done");
    EXPECT_TRUE(mirror->of_type("confirm").empty());
    EXPECT_EQ(answered("click", Json::object(), false, false).text,
              "The user did not approve this action. Ask the user how to proceed.");
}

// The question named one page; the tool must not act on another that took its place meanwhile.
TEST_F(RunnerFixture, APageThatMovesOnWhileTheQuestionWaitsIsNotActedOn) {
    write_local({{"settings", {{"permissionMode", "ask"}}}});
    struct Case { const char* name; std::function<void(RunnerFixture&, uint64_t)> meanwhile; };
    for (const auto& c : std::initializer_list<Case>{
             {"navigates", [](RunnerFixture& f, uint64_t id) {
                  for (const TabRecord& t : f.browser.tabs.snapshot().tabs)
                      if (t.id == id)
                          f.browser.tabs.update_tab_in_slot(t.slot, [](TabRecord& r) { apply_reported_navigation(r, "https://blocked.example/"); });
              }},
             {"another tab is switched to", [](RunnerFixture& f, uint64_t) { f.open_tab("https://other.example/", true); }},
             {"closed", [](RunnerFixture& f, uint64_t id) { f.browser.tabs.remove_tab(id); }},
         }) {
        const uint64_t id = open_tab("https://shop.example/", true);
        mirror->clear();
        auto running = start(call("click", Json{{"index", 2}}));
        const auto pending = wait_for_pending(1);
        ASSERT_EQ(pending.size(), 1u) << c.name;
        // The question is pending before the page is told of it.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (mirror->of_type("confirm").empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(mirror->of_type("confirm").empty()) << c.name;
        EXPECT_EQ(mirror->of_type("confirm").at(0)["host"], "shop.example") << c.name;
        c.meanwhile(*this, id);
        resolve_confirmation(*brain, pending[0].id, true, true);
        EXPECT_EQ(running.get().text, "The page changed while waiting for your answer.") << c.name;
        EXPECT_EQ(mirror->of_type("tool_result").at(0)["rejected"], true) << c.name;
        EXPECT_TRUE(calls->list().empty()) << c.name;
        EXPECT_FALSE(store->store_read("sitePermissions").has_value()) << c.name;
    }
    // Unchanged, the approved call runs.
    open_tab("https://shop.example/", true);
    EXPECT_EQ(answered("click", Json{{"index", 2}}, true, false).text, "done");
}

TEST_F(RunnerFixture, AToolsOwnQuestionAsksUnderModeAskOnlyForTheCallsItNames) {
    add_tool("save_workflow_graph");
    registry->add_question("save_workflow_graph", [](const Json& args) -> std::optional<std::string> {
        if (!json_member(args, "risky")) return std::nullopt;
        return std::string("\"Send\" — makes HTTP requests");
    });
    set_tool_registry(*brain, registry);
    write_local({{"settings", {{"permissionMode", "ask"}}}});
    EXPECT_EQ(run_task(call("save_workflow_graph", Json::object())).text, "done");
    EXPECT_TRUE(mirror->of_type("confirm").empty());
    EXPECT_EQ(answered("save_workflow_graph", Json{{"risky", true}}, false, false).text,
              "The user did not approve this action. Ask the user how to proceed.");
    EXPECT_EQ(mirror->of_type("confirm").at(0)["action"]["label"], "\"Send\" — makes HTTP requests");
    // Mode "auto" asks nothing; a rule that denies still denies.
    write_local({{"settings", {{"permissionMode", "auto"}}}});
    EXPECT_EQ(run_task(call("save_workflow_graph", Json{{"risky", true}})).text, "done");
    write_local({{"settings", {{"permissionMode", "ask"}}}, {"config", {{"permission", {{"save_workflow_graph", "deny"}}}}}});
    EXPECT_EQ(run_task(call("save_workflow_graph", Json{{"risky", true}})).text,
              "This action (save_workflow_graph) is denied by the user's permission rules.");
}

TEST_F(RunnerFixture, TheSiteIsTheAddressTheToolItselfWillUse) {
    const uint64_t first = open_tab("https://first.example/", true);
    const uint64_t second = open_tab("https://second.example/", false);
    ASSERT_NE(first, second);
    struct Case {
        const char* tool;
        Json args;
        std::string site;
    };
    const std::vector<Case> cases = {
        {"navigate", {{"url", "https://News.EXAMPLE/today"}}, "news.example"},
        {"navigate", {{"url", "news.example/today"}}, "news.example"},
        // Padded as the model may send it: the tool trims, so the site must be the same host.
        {"navigate", {{"url", "  https://blocked.example/ "}}, "blocked.example"},
        // navigate prefixes anything that is not http(s), so this goes to the host "ftp".
        {"navigate", {{"url", "ftp://files.example/"}}, "ftp"},
        {"open_tab", {{"url", "ftp://files.example/"}}, "files.example"},
        {"open_tab", {{"url", "  bücher.example "}}, "xn--bcher-kva.example"},
        {"open_tab", Json::object(), ""},
        {"navigate", {{"url", "https://exa mple/"}}, ""},
        // close_tab acts on the tab it names, not on the active one.
        {"close_tab", {{"id", second}}, "second.example"},
        {"close_tab", {{"id", std::to_string(second)}}, "second.example"},
        {"close_tab", {{"id", 999}}, ""},
        {"close_tab", {{"id", "x"}}, ""},
        {"read_page", Json::object(), "first.example"},
        {"list_tabs", Json::object(), ""},
        {"run_command", {{"url", "https://first.example/"}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_call_site(*brain, c.tool, c.args), c.site) << c.tool << " " << dump_json(c.args);
}

TEST_F(RunnerFixture, ClosingAnotherTabIsDecidedByThatTabsSite) {
    open_tab("https://first.example/", true);
    const uint64_t blocked = open_tab("https://bad.example/", false);
    write_local({{"config", {{"permission", "allow"}}}, {"sitePermissions", {{"bad.example", "blocked"}}}});
    EXPECT_EQ(run_task(call("close_tab", Json{{"id", blocked}})).text,
              "This action (close_tab) is denied by the user's permission rules on bad.example.");
    EXPECT_TRUE(calls->list().empty());
}

TEST_F(RunnerFixture, ElementLabelsNameTheTargetOfClickFillAndSelect) {
    write_local({{"config", {{"permission", "allow"}}}});
    brain->element_labels.with([](ElementLabels& l) { l[3] = "Buy now"; });
    struct Case {
        const char* tool;
        Json index;
        const char* label;
    };
    const std::vector<Case> cases = {
        {"click", 3, "Buy now"}, {"fill", 3.0, "Buy now"}, {"click", "3", "Buy now"}, {"click", 3.5, ""},
        {"click", "x", ""},      {"click", nullptr, ""},   {"click", 4, ""},          {"scroll", 3, ""},
    };
    for (const auto& c : cases) {
        mirror->clear();
        run_task(call(c.tool, Json{{"index", c.index}}));
        ASSERT_EQ(mirror->events().size(), 2u);
        EXPECT_EQ(mirror->events()[0]["label"], c.label) << c.tool << " " << dump_json(c.index);
        EXPECT_EQ(mirror->events()[1]["label"], c.label) << c.tool << " " << dump_json(c.index);
    }
}

TEST_F(RunnerFixture, NullArgumentsReachTheToolAsAnEmptyObject) {
    write_local({{"config", {{"permission", "allow"}}}});
    run_task(call("read_page", nullptr));
    EXPECT_EQ(calls->list(), std::vector<std::string>{"read_page {}"});
    EXPECT_TRUE(mirror->of_type("tool").at(0)["args"].is_null());
}

TEST_F(RunnerFixture, AWorkflowNodeSendsNoToolEventsButStillAsks) {
    open_tab("https://shop.example/", true);
    auto running = start(call("click", Json::object(), RuleAgent::no_agent(), false));
    const auto pending = wait_for_pending(1);
    resolve_confirmation(*brain, pending[0].id, true, false);
    EXPECT_EQ(running.get().text, "done");
    EXPECT_EQ(event_types(), (std::vector<std::string>{"confirm", "confirm_resolved"}));
}

TEST_F(RunnerFixture, ShownArgumentsStandInOnEveryCardButTheToolGetsItsOwn) {
    // A workflow node's resolved secret: the tool needs it, the side panel must never see it.
    open_tab("https://shop.example/", true);
    ToolCall call = testing::tool_call("call-1", "fill", Json{{"index", 1}, {"text", "s3cret"}});
    call.shown_args = Json{{"index", 1}, {"text", "{{cred.shop.password}}"}};
    auto running = start(run_tool_call(brain, std::move(call), std::nullopt, RuleAgent::no_agent(), true));
    const auto pending = wait_for_pending(1);
    resolve_confirmation(*brain, pending.at(0).id, true, false);
    EXPECT_EQ(running.get().text, "done");
    EXPECT_EQ(calls->list(), std::vector<std::string>{R"(fill {"index":1,"text":"s3cret"})"});
    EXPECT_EQ(mirror->of_type("tool").at(0)["args"]["text"], "{{cred.shop.password}}");
    EXPECT_EQ(mirror->of_type("confirm").at(0)["action"]["args"]["text"], "{{cred.shop.password}}");

    // The system-action gate's question shows them too.
    write_local({{"config", {{"permission", "allow"}}}, {"settings", {{"osAutomation", "ask"}}}});
    add_tool("run_command");
    ToolCall command = testing::tool_call("call-2", "run_command", Json{{"command", "curl -u me:s3cret x"}});
    command.shown_args = Json{{"command", "curl -u me:{{cred.x.password}} x"}};
    running = start(run_tool_call(brain, std::move(command), std::nullopt, RuleAgent::no_agent(), false));
    const auto asked = wait_for_pending(1);
    resolve_confirmation(*brain, asked.at(0).id, true, false);
    EXPECT_EQ(running.get().text, "done");
    EXPECT_EQ(calls->list().back(), R"(run_command {"command":"curl -u me:s3cret x"})");
    for (const Json& event : mirror->events()) EXPECT_EQ(dump_json(event).find("s3cret"), std::string::npos) << dump_json(event);
}

// A command the gate refused is a refusal on its card, with a line for a person, not the
// sentence meant for the model.
TEST_F(RunnerFixture, ACommandTheGateRefusesIsShownAsRefusedWithAShortLine) {
    add_tool("run_command");
    struct Case { const char* mode; bool asked; const char* note; };
    for (const Case& c : {Case{"ask", true, "You did not allow this."},
                          Case{"off", false, "Actions on this computer are turned off in Settings → Behavior."}}) {
        write_local({{"config", {{"permission", "allow"}}}, {"settings", {{"osAutomation", c.mode}}}});
        mirror->clear();
        auto running = start(run_tool_call(brain, testing::tool_call("call-9", "run_command", Json{{"command", "ls"}}),
                                           std::nullopt, RuleAgent::no_agent(), true));
        if (c.asked) resolve_confirmation(*brain, wait_for_pending(1).at(0).id, false, false);
        running.get();
        const Json result = mirror->of_type("tool_result").at(0);
        EXPECT_EQ(result["rejected"], true) << c.mode;
        EXPECT_EQ(result["note"], c.note) << c.mode;
    }
    EXPECT_TRUE(calls->list().empty());
}

TEST_F(RunnerFixture, AnImageComesBackAsADataUrlForThePanelAndAsItselfForTheModel) {
    write_local({{"config", {{"permission", "allow"}}}});
    add_tool("screenshot", {"shot", Json{{"mediaType", "image/jpeg"}, {"data", "QUJD"}}});
    const ToolResult result = run_task(call("screenshot", Json::object()));
    ASSERT_TRUE(result.image.has_value());
    EXPECT_EQ(dump_json(*result.image), R"({"mediaType":"image/jpeg","data":"QUJD"})");
    EXPECT_EQ(mirror->of_type("tool_result").at(0)["imageDataUrl"], "data:image/jpeg;base64,QUJD");
}

TEST_F(RunnerFixture, UnknownNamesPassTheRulesAndGetTheExecutorsAnswer) {
    write_local({{"config", {{"permission", "allow"}}}});
    EXPECT_EQ(run_task(call("Click", Json::object())).text, "Unknown tool: Click");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

struct StoppedTool : RunnerFixture {
    StoppedTool() {
        write_local({{"config", {{"permission", "allow"}}}});
        EXPECT_TRUE(try_begin_busy(*brain));
        set_run_identity(*brain, std::nullopt, std::nullopt, std::make_shared<StopSignal>(runtime.executor()));
    }
    ~StoppedTool() override {
        end_run(*brain);
        // The brain's own copy of a stopped call ends alone; the fixture's runtime must outlive it.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (brain->tasks.running() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }

    // Starts the call, stops the run once `begun` says the tool is under way, and gives back the
    // call's answer; a call that does not end at the stop fails the test instead of hanging it.
    ToolResult stop_while_running(const std::string& tool, Json args, const std::function<bool()>& begun) {
        auto running = start(call(tool, std::move(args)));
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!begun() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(begun()) << tool << " never started";
        request_stop(*brain);
        if (running.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << tool << ": the stop did not end the call";
            return {};
        }
        return running.get();
    }
};

TEST_F(StoppedTool, AStopEndsAToolThatCannotBeInterruptedAndItsLateAnswerGoesNowhere) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> began = started->get_future();
    registry->add("slow_read", [this, released, started](Json, Json) {
        return held_on_pool(runtime.blocking_pool(), released, started);
    });
    set_tool_registry(*brain, registry);

    const ToolResult result =
        stop_while_running("slow_read", Json::object(), [&] { return began.wait_for(0s) == std::future_status::ready; });
    EXPECT_EQ(result.text, "Stopped by the user.");
    const Json shown = mirror->of_type("tool_result").at(0);
    EXPECT_EQ(shown["result"], "Stopped by the user.");
    EXPECT_EQ(shown["stopped"], true);

    // Let the pool go: its answer must not reach the panel or anyone else.
    release.set_value();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (brain->tasks.running() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(brain->tasks.running(), 0u);
    EXPECT_EQ(mirror->of_type("tool_result").size(), 1u);
}

TEST_F(StoppedTool, AStopKillsARunningCommandAndEveryProcessItStarted) {
    testing::TempFolder folder;
    const std::string pid_file = (folder.path / "pid").string();
    registry->add("shell", [](Json args, Json) { return run_command_tool(std::move(args)); });
    set_tool_registry(*brain, registry);
    auto pid = [&]() -> pid_t {
        std::ifstream in(pid_file);
        pid_t p = 0;
        return in >> p ? p : 0;
    };

    // The shell writes its number, which is also its group's, then waits on a child of its own.
    const std::string command = "echo $$ > '" + pid_file + ".tmp' && mv '" + pid_file + ".tmp' '" + pid_file + "' && sleep 20";
    const ToolResult result = stop_while_running("shell", Json{{"command", command}}, [&] { return pid() > 0; });
    EXPECT_EQ(result.text, "Stopped by the user.");
    ASSERT_GT(pid(), 0);
    EXPECT_TRUE(testing::group_ends(pid(), 5s)) << "the command's group outlived the stop";
}

TEST_F(StoppedTool, OutsideAStopTheToolsAnswerComesBackAsUsual) {
    add_tool("read_page", {"page text", std::nullopt});
    EXPECT_EQ(run_task(call("read_page", Json::object())).text, "page text");
    EXPECT_EQ(mirror->of_type("tool_result").at(0).contains("stopped"), false);
}

}  // namespace
}  // namespace velmora
