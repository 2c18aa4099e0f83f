// The side panel's Workflows tab in the real program, as a person uses it: a graph built on the
// canvas, run and watched node by node, found again after a restart; the editing chat whose
// answer saves a changed graph; one step replayed and an expression previewed against the
// step's last run.
#include <string>

#include <gtest/gtest.h>

#include "e2e/panel_program.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the panel programs' helpers

std::string q(const std::string& text) { return dump_json(Json(text)); }

class WorkflowsTab : public PanelProgram {
protected:
    void open_tab() {
        ASSERT_TRUE(wait_until("sidebar", "return !!document.getElementById('wf-tab');"));
        eval("sidebar", "document.getElementById('wf-tab').click(); return true;");
        ASSERT_TRUE(wait_until("sidebar", "const w = document.getElementById('workflows'); return !!w && !w.hidden;"));
    }
    void click(const std::string& selector) {
        ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector(" + q(selector) + ");"));
        eval("sidebar", "document.querySelector(" + q(selector) + ").click(); return true;");
    }
    // A press and release on a canvas node without moving: it selects the node.
    void select_node(const std::string& selector) {
        ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector(" + q(selector) + ");"));
        eval("sidebar", "const g = document.querySelector(" + q(selector) + ");"
                        "const r = g.getBoundingClientRect(), x = r.left + 20, y = r.top + 20;"
                        "g.dispatchEvent(new PointerEvent('pointerdown', { button: 0, clientX: x, clientY: y, bubbles: true }));"
                        "window.dispatchEvent(new PointerEvent('pointerup', { button: 0, clientX: x, clientY: y }));"
                        "return true;");
        ASSERT_TRUE(wait_until("sidebar", "return !!document.getElementById('wf-inspector');"));
    }
    // Sets a control's value as typing would and lets it report the change.
    void set_value(const std::string& selector, const std::string& value) {
        ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector(" + q(selector) + ");"));
        eval("sidebar", "const e = document.querySelector(" + q(selector) + "); e.value = " + q(value) +
                            "; e.dispatchEvent(new Event('change', { bubbles: true })); return true;");
    }
    Json stored(const std::string& key) {
        return eval("sidebar", "const got = await chrome.storage.local.get(" + q(key) + "); return got[" + q(key) +
                                   "] === undefined ? null : got[" + q(key) + "];");
    }
    // The id of the newest node of this type in the open graph.
    std::string node_id(const std::string& type) {
        const Json id = eval("sidebar", "const g = " + last(".wf-node[data-type=\"" + type + "\"]") +
                                            "; return g ? g.dataset.id : null;");
        return id.is_string() ? id.get<std::string>() : "";
    }
    void store_graph(const Json& graph, const Json& runs = nullptr) {
        Json items{{"workflowGraphs", Json::array({graph})}};
        if (!runs.is_null()) items["workflowRuns"] = Json{{graph["id"].get<std::string>(), runs}};
        eval("sidebar", "await chrome.storage.local.set(" + dump_json(items) + "); return true;");
    }
};

TEST_F(WorkflowsTab, AGraphBuiltByHandRunsNodeByNodeAndIsThereAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(start());
    use_the_fake({{"baseUrl", fake.url("/v1/")}, {"apiKey", "k"}});
    ASSERT_NO_FATAL_FAILURE(open_tab());
    ASSERT_NO_FATAL_FAILURE(click("#wf-new"));
    ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector('.wf-node[data-type=\"trigger.manual\"]');"));
    const std::string trigger = node_id("trigger.manual");

    // Two nodes from the palette, each given its parameters in the inspector.
    ASSERT_NO_FATAL_FAILURE(click(".wf-palette-grid button[data-type=\"transform.set\"]"));
    ASSERT_TRUE(wait_until("sidebar", "const i = document.getElementById('wf-inspector');"
                                      "return !!i && !!document.querySelector('.wf-node[data-type=\"transform.set\"]');"));
    const std::string set = node_id("transform.set");
    ASSERT_NO_FATAL_FAILURE(set_value("#wf-node-title", "Greeting"));
    ASSERT_NO_FATAL_FAILURE(set_value("#wf-node-params", R"({"assignments": [{"name": "greeting", "value": "hello"}]})"));
    ASSERT_NO_FATAL_FAILURE(click(".wf-palette-grid button[data-type=\"flow.notify\"]"));
    ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector('.wf-node[data-type=\"flow.notify\"]');"));
    const std::string notify = node_id("flow.notify");
    ASSERT_TRUE(wait_until("sidebar", "return document.getElementById('wf-inspector').dataset.node === " + q(notify) + ";"));
    ASSERT_NO_FATAL_FAILURE(set_value("#wf-node-params", R"({"title": "Done", "message": "{{vars.greeting}} there"})"));

    // Joined through the inspector: trigger → set → notify.
    ASSERT_NO_FATAL_FAILURE(select_node(".wf-node[data-type=\"trigger.manual\"]"));
    ASSERT_NO_FATAL_FAILURE(set_value("#wf-connect-to", dump_json(Json(set))));
    ASSERT_NO_FATAL_FAILURE(click("#wf-connect"));
    ASSERT_TRUE(wait_until("sidebar", "return document.querySelectorAll('.wf-edge').length === 1;"));
    ASSERT_NO_FATAL_FAILURE(select_node(".wf-node[data-type=\"transform.set\"]"));
    ASSERT_NO_FATAL_FAILURE(set_value("#wf-connect-to", dump_json(Json(notify))));
    ASSERT_NO_FATAL_FAILURE(click("#wf-connect"));
    ASSERT_TRUE(wait_until("sidebar", "return document.querySelectorAll('.wf-edge').length === 2;"));

    // A node dragged on the canvas keeps its new place.
    eval("sidebar", "const g = document.querySelector('.wf-node[data-type=\"flow.notify\"]');"
                    "const r = g.getBoundingClientRect(), x = r.left + 20, y = r.top + 20;"
                    "g.dispatchEvent(new PointerEvent('pointerdown', { button: 0, clientX: x, clientY: y, bubbles: true }));"
                    "window.dispatchEvent(new PointerEvent('pointermove', { clientX: x + 60, clientY: y + 10 }));"
                    "window.dispatchEvent(new PointerEvent('pointerup', { button: 0, clientX: x + 60, clientY: y + 10 }));"
                    "return true;");
    ASSERT_TRUE(wait_until("sidebar", "const got = await chrome.storage.local.get('workflowGraphs');"
                                      "const n = got.workflowGraphs[0].nodes.find((x) => x.type === 'flow.notify');"
                                      "return n.x > 40;"));

    const Json graph = stored("workflowGraphs")[0];
    ASSERT_EQ(graph["nodes"].size(), 3u);
    EXPECT_EQ(graph["nodes"][1]["title"], "Greeting");
    EXPECT_EQ(dump_json(graph["nodes"][1]["params"]), R"({"assignments":[{"name":"greeting","value":"hello"}]})");
    ASSERT_EQ(graph["edges"].size(), 2u);
    EXPECT_EQ(graph["edges"][0]["from"], trigger);
    EXPECT_EQ(graph["edges"][1]["to"], notify);

    ASSERT_NO_FATAL_FAILURE(click("#wf-run"));
    for (const std::string& id : {trigger, set, notify})
        ASSERT_TRUE(wait_until("sidebar", "const g = document.querySelector('.wf-node[data-id=" + q(id) + "]');"
                                          "return !!g && g.dataset.state === 'ok';"));
    ASSERT_TRUE(wait_for_text("sidebar", "#wf-run-line", "Finished."));
    ASSERT_TRUE(wait_until("sidebar", "return document.querySelectorAll('#wf-runs .wf-run.ok').length === 1;"));
    ASSERT_NO_FATAL_FAILURE(click("#wf-runs .wf-run-head"));
    ASSERT_TRUE(wait_until("sidebar", "const s = document.querySelector('.wf-step[data-node=" + q(notify) +
                                          "] .wf-step-output'); return !!s && s.textContent.includes('greeting');"));
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("workflows-tab-run.png"));

    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NO_FATAL_FAILURE(open_tab());
    ASSERT_TRUE(wait_until("sidebar", "const g = document.querySelector('.wf-graph');"
                                      "return !!g && g.textContent.includes('New workflow') && g.textContent.includes('3 nodes')"
                                      " && g.textContent.includes('last run ok');"));
}

TEST_F(WorkflowsTab, AnEditingMessageTheAgentAnswersBySavingShowsTheNewNode) {
    ASSERT_NO_FATAL_FAILURE(start());
    use_the_fake({{"baseUrl", fake.url("/v1/")}, {"apiKey", "k"}});
    store_graph(Json{{"id", "gchat"}, {"name", "Morning"},
                     {"nodes", Json::array({{{"id", "t"}, {"type", "trigger.manual"}, {"x", 40}, {"y", 30}}})},
                     {"edges", Json::array()}});
    const Json saved{{"id", "gchat"},
                     {"name", "Morning"},
                     {"nodes", Json::array({{{"id", "t"}, {"type", "trigger.manual"}, {"x", 40}, {"y", 30}},
                                            {{"id", "hi"}, {"type", "flow.notify"}, {"title", "Say hello"},
                                             {"params", {{"message", "Hello"}}}, {"x", 40}, {"y", 130}}})},
                     {"edges", Json::array({{{"from", "t"}, {"to", "hi"}}})}};
    fake.reply(streamed_tool_call("call_save", "save_workflow_graph", saved));
    fake.reply(streamed_text("I added a Say hello step."));

    ASSERT_NO_FATAL_FAILURE(open_tab());
    ASSERT_NO_FATAL_FAILURE(click(".wf-graph[data-id=\"gchat\"] .wf-open-graph"));
    ASSERT_NO_FATAL_FAILURE(set_value("#wf-chat-text", "Add a step that says hello"));
    eval("sidebar", "document.getElementById('wf-chat-send').click(); return true;");
    ASSERT_TRUE(wait_until("sidebar", "const g = document.querySelector('.wf-node[data-id=\"hi\"]');"
                                      "return !!g && g.textContent.includes('Say hello');"));
    ASSERT_TRUE(wait_for_text("sidebar", "#wf-chat-answer", "I added a Say hello step."));

    // The turn was told which graph it edits.
    const auto requests = streamed_requests(fake);
    ASSERT_FALSE(requests.empty());
    const std::string system = dump_json(requests.front()["messages"][0]);
    EXPECT_NE(system.find("WORKFLOW EDITING SESSION"), std::string::npos);
    EXPECT_NE(system.find("with id \\\"gchat\\\""), std::string::npos);
}

TEST_F(WorkflowsTab, AReplayAndAPreviewShowTheStepsRecordedValues) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Json graph{{"id", "grep"},
                     {"name", "Counter"},
                     {"nodes", Json::array({{{"id", "t"}, {"type", "trigger.manual"}, {"x", 40}, {"y", 30}},
                                            {{"id", "add"},
                                             {"type", "transform.code"},
                                             {"title", "Add one"},
                                             {"params", {{"code", "return { next: input.count + 1 };"}}},
                                             {"x", 40},
                                             {"y", 130}}})},
                     {"edges", Json::array({{{"from", "t"}, {"to", "add"}}})}};
    const Json runs = Json::array({{{"id", "r1"},
                                    {"source", "manual"},
                                    {"status", "ok"},
                                    {"message", ""},
                                    {"startedAt", 1},
                                    {"finishedAt", 2},
                                    {"nodes", Json::array({{{"id", "t"}, {"type", "trigger.manual"}, {"status", "ok"},
                                                            {"ms", 0}, {"input", Json::object()}, {"vars", Json::object()},
                                                            {"env", Json::object()}, {"output", {{"count", 41}}}},
                                                           {{"id", "add"}, {"type", "transform.code"}, {"status", "ok"},
                                                            {"ms", 1}, {"input", {{"count", 41}}}, {"vars", Json::object()},
                                                            {"env", {{"who", "recorded"}}}, {"output", {{"next", 42}}}}})}}});
    store_graph(graph, runs);
    ASSERT_NO_FATAL_FAILURE(open_tab());
    ASSERT_NO_FATAL_FAILURE(click(".wf-graph[data-id=\"grep\"] .wf-open-graph"));
    ASSERT_NO_FATAL_FAILURE(select_node(".wf-node[data-id=\"add\"]"));

    ASSERT_NO_FATAL_FAILURE(set_value("#wf-expr", "{{input.count}} for {{env.who}}"));
    eval("sidebar", "document.getElementById('wf-expr-go').click(); return true;");
    ASSERT_TRUE(wait_for_text("sidebar", "#wf-expr-result", "41 for recorded"));

    ASSERT_NO_FATAL_FAILURE(click("#wf-replay"));
    ASSERT_TRUE(wait_until("sidebar", "const g = document.querySelector('.wf-node[data-id=\"add\"]');"
                                      "return !!g && g.dataset.state === 'ok';"));
    ASSERT_TRUE(wait_until("sidebar", "const r = document.querySelector('#wf-runs .wf-run');"
                                      "return !!r && r.textContent.includes('step');"));
    ASSERT_NO_FATAL_FAILURE(click("#wf-runs .wf-run-head"));
    ASSERT_TRUE(wait_until("sidebar", "const s = document.querySelector('.wf-step[data-node=\"add\"] .wf-step-output');"
                                      "return !!s && s.textContent.includes('42');"));
    const Json history = stored("workflowRuns")["grep"];
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["source"], "step");
    EXPECT_EQ(dump_json(history[0]["nodes"][0]["input"]), R"({"count":41})");
}

}  // namespace
}  // namespace velmora
