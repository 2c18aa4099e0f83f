// The side panel's Workflows tab in the real program, as a person uses it: a graph built from the
// palette and the inspector's form, run and watched node by node, found again after a restart; the editing chat whose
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
    // Opens the palette and clicks the step it lists under this label.
    void add_step(const std::string& label) {
        ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector('#wf-palette .wf-palette-item');"));
        eval("sidebar", "const p = document.getElementById('wf-palette'); if (!p.open) p.querySelector('summary').click();"
                        "return true;");
        const std::string find = "[...document.querySelectorAll('#wf-palette .wf-palette-item')].find((b) => "
                                 "b.querySelector('.wf-palette-label').textContent === " + q(label) + ")";
        ASSERT_TRUE(wait_until("sidebar", "const b = " + find + "; return !!b && b.offsetParent !== null;"));
        eval("sidebar", find + ".click(); return true;");
        ASSERT_TRUE(wait_for_text("sidebar", "#wf-inspector-title", label));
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
    // Types into a field as a person does: focus, the text, then on to the next field.
    void type_into(const std::string& selector, const std::string& value) {
        ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector(" + q(selector) + ");"));
        eval("sidebar", "const e = document.querySelector(" + q(selector) + "); e.focus(); e.value = " + q(value) +
                            "; e.dispatchEvent(new Event('input', { bubbles: true }));"
                            "e.dispatchEvent(new Event('change', { bubbles: true })); e.blur(); return true;");
    }
    // Picks the option a person reads as `text` in a drop-down.
    void choose(const std::string& selector, const std::string& text) {
        ASSERT_TRUE(wait_until("sidebar", "const s = document.querySelector(" + q(selector) + ");"
                                          "return !!s && [...s.options].some((o) => o.textContent === " + q(text) + ");"));
        eval("sidebar", "const s = document.querySelector(" + q(selector) + ");"
                        "s.value = [...s.options].find((o) => o.textContent === " + q(text) + ").value;"
                        "s.dispatchEvent(new Event('change', { bubbles: true })); return true;");
    }
    // The stored params of the open graph's newest node of this type, once `ready` holds of them.
    Json params_when(const std::string& type, const std::string& ready) {
        const std::string node = "(await chrome.storage.local.get('workflowGraphs')).workflowGraphs[0].nodes"
                                 ".filter((n) => n.type === " + q(type) + ").pop()";
        EXPECT_TRUE(wait_until("sidebar", "const p = " + node + ".params; return " + ready + ";"));
        return eval("sidebar", "return " + node + ".params;");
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

TEST_F(WorkflowsTab, AGraphBuiltFromThePaletteWithTheFormRunsAndIsThereAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_tab());
    ASSERT_NO_FATAL_FAILURE(click("#wf-new"));
    ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector('.wf-node[data-type=\"trigger.manual\"]');"));
    const std::string trigger = node_id("trigger.manual");
    // A node is titled by what it is, not by its type id or its internal id.
    EXPECT_TRUE(wait_for_text("sidebar", ".wf-node[data-type=\"trigger.manual\"] .wf-node-title", "Manual start"));

    // The palette says what each kind of step does.
    eval("sidebar", "document.querySelector('#wf-palette summary').click(); return true;");
    ASSERT_TRUE(wait_until("sidebar", "const b = document.querySelector('.wf-palette-item[data-type=\"transform.set\"]');"
                                      "return !!b && b.offsetParent !== null;"));
    EXPECT_EQ(text_of("sidebar", ".wf-palette-item[data-type=\"transform.set\"] .wf-palette-desc"),
              "Sets variables that later steps read as {{vars.name}}; the output holds them too.");
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("workflows-tab-palette.png"));

    // Set variables: two rows of the form.
    ASSERT_NO_FATAL_FAILURE(add_step("Set variables"));
    const std::string set = node_id("transform.set");
    EXPECT_EQ(text_of("sidebar", "#wf-inspector-about"),
              "Sets variables that later steps read as {{vars.name}}; the output holds them too.");
    ASSERT_NO_FATAL_FAILURE(type_into("#wf-param-assignments-0-name", "greeting"));
    ASSERT_NO_FATAL_FAILURE(type_into("#wf-param-assignments-0-value", "hello"));
    ASSERT_TRUE(wait_until("sidebar", "return !!document.getElementById('wf-param-assignments-add');"));
    params_when("transform.set", "!!p.assignments && p.assignments.length === 1 && p.assignments[0].value === 'hello'");
    ASSERT_NO_FATAL_FAILURE(click("#wf-param-assignments-add"));
    ASSERT_NO_FATAL_FAILURE(type_into("#wf-param-assignments-1-name", "who"));
    ASSERT_NO_FATAL_FAILURE(type_into("#wf-param-assignments-1-value", "world"));
    EXPECT_EQ(dump_json(params_when("transform.set", "p.assignments.length === 2 && p.assignments[1].value === 'world'")),
              R"({"assignments":[{"name":"greeting","value":"hello"},{"name":"who","value":"world"}]})");

    // A notification, named by the person.
    ASSERT_NO_FATAL_FAILURE(add_step("Notification"));
    const std::string notify = node_id("flow.notify");
    ASSERT_NO_FATAL_FAILURE(type_into("#wf-node-title", "Tell me"));
    ASSERT_NO_FATAL_FAILURE(type_into("#wf-param-title", "Done"));
    ASSERT_NO_FATAL_FAILURE(type_into("#wf-param-message", "{{vars.greeting}} {{vars.who}}"));
    EXPECT_EQ(dump_json(params_when("flow.notify", "p.message !== undefined")),
              R"({"title":"Done","message":"{{vars.greeting}} {{vars.who}}"})");
    ASSERT_TRUE(wait_for_text("sidebar", ".wf-node[data-type=\"flow.notify\"] .wf-node-title", "Tell me"));
    EXPECT_EQ(text_of("sidebar", ".wf-node[data-type=\"flow.notify\"] .wf-node-type"), "Notification");

    // Joined through the inspector, picking the targets by their names: trigger → set → notify.
    ASSERT_NO_FATAL_FAILURE(select_node(".wf-node[data-type=\"trigger.manual\"]"));
    ASSERT_NO_FATAL_FAILURE(choose("#wf-connect-to", "Set variables"));
    ASSERT_NO_FATAL_FAILURE(click("#wf-connect"));
    ASSERT_TRUE(wait_until("sidebar", "return document.querySelectorAll('.wf-edge').length === 1;"));
    ASSERT_NO_FATAL_FAILURE(select_node(".wf-node[data-type=\"transform.set\"]"));
    ASSERT_NO_FATAL_FAILURE(choose("#wf-connect-to", "Tell me"));
    ASSERT_NO_FATAL_FAILURE(click("#wf-connect"));
    ASSERT_TRUE(wait_until("sidebar", "return document.querySelectorAll('.wf-edge').length === 2;"));
    EXPECT_EQ(text_of("sidebar", ".wf-edge-row"), "next → Tell meRemove");

    // The inspector's checkboxes are full size.
    const Json box = eval("sidebar", "const r = document.getElementById('wf-node-disabled').getBoundingClientRect();"
                                     "return [r.width, r.height];");
    EXPECT_GE(box[0].get<double>(), 16.0);
    EXPECT_GE(box[1].get<double>(), 16.0);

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
    EXPECT_EQ(graph["nodes"][2]["title"], "Tell me");
    ASSERT_EQ(graph["edges"].size(), 2u);
    EXPECT_EQ(graph["edges"][0]["from"], trigger);
    EXPECT_EQ(graph["edges"][0]["to"], set);
    EXPECT_EQ(graph["edges"][1]["to"], notify);

    ASSERT_NO_FATAL_FAILURE(click("#wf-run"));
    for (const std::string& id : {trigger, set, notify})
        ASSERT_TRUE(wait_until("sidebar", "const g = document.querySelector('.wf-node[data-id=" + q(id) + "]');"
                                          "return !!g && g.dataset.state === 'ok';"));
    ASSERT_TRUE(wait_for_text("sidebar", "#wf-run-line", "Finished."));
    ASSERT_TRUE(wait_until("sidebar", "return document.querySelectorAll('#wf-runs .wf-run.ok').length === 1;"));
    ASSERT_NO_FATAL_FAILURE(click("#wf-runs .wf-run-head"));
    ASSERT_TRUE(wait_until("sidebar", "const s = document.querySelector('.wf-step[data-node=" + q(notify) +
                                          "] .wf-step-output'); return !!s && s.textContent.includes('world');"));
    EXPECT_EQ(text_of("sidebar", "#wf-runs .wf-run-head").rfind("Finished · started by hand · ", 0), 0u)
        << text_of("sidebar", "#wf-runs .wf-run-head");
    EXPECT_EQ(text_of("sidebar", ".wf-step[data-node=" + q(set) + "] .wf-step-head").rfind("Set variables · done", 0), 0u);
    EXPECT_EQ(text_of("sidebar", ".wf-step[data-node=" + q(notify) + "] .wf-step-head").rfind("Tell me · done", 0), 0u);

    // Nowhere does the tab show a node's internal id or a type id.
    const std::string shown = text_of("sidebar", "#workflows");
    for (const std::string& hidden : {trigger, set, notify, std::string("transform.set"), std::string("flow.notify")})
        EXPECT_EQ(shown.find(hidden), std::string::npos) << hidden;
    eval("sidebar", "document.getElementById('wf-runs').scrollIntoView(); return true;");
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("workflows-tab-run.png"));
    eval("sidebar", "document.getElementById('workflows').scrollTop = 0; return true;");
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("workflows-tab-canvas.png"));
    ASSERT_NO_FATAL_FAILURE(select_node(".wf-node[data-type=\"transform.set\"]"));
    eval("sidebar", "document.getElementById('wf-inspector').scrollIntoView(); return true;");
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("workflows-tab-inspector.png"));

    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NO_FATAL_FAILURE(open_tab());
    ASSERT_TRUE(wait_until("sidebar", "const g = document.querySelector('.wf-graph');"
                                      "return !!g && g.textContent.includes('New workflow') && g.textContent.includes('3 nodes')"
                                      " && g.textContent.includes('last run finished');"));
}

// The HTTP request's form: the sign-in choice brings the fields it needs, an object parameter
// takes only a JSON object, and a checkbox writes true or nothing.
TEST_F(WorkflowsTab, TheFormShowsWhatAChoiceNeedsAndWritesOnlyWhatWasFilledIn) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_tab());
    ASSERT_NO_FATAL_FAILURE(click("#wf-new"));
    ASSERT_NO_FATAL_FAILURE(add_step("HTTP request"));
    ASSERT_NO_FATAL_FAILURE(type_into("#wf-param-url", "https://example.com/items"));
    EXPECT_EQ(eval("sidebar", "return !!document.getElementById('wf-param-auth-token');"), false);
    ASSERT_NO_FATAL_FAILURE(choose("#wf-param-auth-type", "Bearer token"));
    ASSERT_NO_FATAL_FAILURE(type_into("#wf-param-auth-token", "{{cred.shop.token}}"));
    EXPECT_EQ(dump_json(params_when("http.request", "!!p.auth && p.auth.token !== undefined")),
              R"({"url":"https://example.com/items","auth":{"type":"bearer","token":"{{cred.shop.token}}"}})");

    ASSERT_NO_FATAL_FAILURE(type_into("#wf-param-headers", "{\"Accept\": "));
    ASSERT_TRUE(wait_until("sidebar", "const e = document.querySelector('[data-param=\"headers\"] .wf-field-error');"
                                      "return !!e && e.textContent.includes('not a JSON object');"));
    ASSERT_NO_FATAL_FAILURE(type_into("#wf-param-headers", "{\"Accept\": \"application/json\"}"));
    ASSERT_NO_FATAL_FAILURE(click("#wf-param-allowPrivate"));
    ASSERT_NO_FATAL_FAILURE(type_into("#wf-param-timeoutMs", "5000"));
    EXPECT_EQ(dump_json(params_when("http.request", "p.allowPrivate === true && p.timeoutMs === 5000")),
              R"({"url":"https://example.com/items","auth":{"type":"bearer","token":"{{cred.shop.token}}"},)"
              R"("headers":{"Accept":"application/json"},"allowPrivate":true,"timeoutMs":5000})");

    // Undone: the choice back to none takes the token with it; the box unticked leaves nothing.
    ASSERT_NO_FATAL_FAILURE(choose("#wf-param-auth-type", "None"));
    ASSERT_TRUE(wait_until("sidebar", "return !document.getElementById('wf-param-auth-token');"));
    ASSERT_NO_FATAL_FAILURE(click("#wf-param-allowPrivate"));
    ASSERT_NO_FATAL_FAILURE(type_into("#wf-param-timeoutMs", ""));
    EXPECT_EQ(dump_json(params_when("http.request", "p.allowPrivate === undefined && p.timeoutMs === undefined && p.auth === undefined")),
              R"({"url":"https://example.com/items","headers":{"Accept":"application/json"}})");
    EXPECT_EQ(eval("sidebar", "return document.getElementById('wf-param-timeoutMs').placeholder;"), "Default: 30000");
    ASSERT_NO_FATAL_FAILURE(choose("#wf-param-pagination-mode", "Page numbers"));
    ASSERT_TRUE(wait_until("sidebar", "return !!document.getElementById('wf-param-pagination-startPage');"));
    eval("sidebar", "document.getElementById('wf-inspector').scrollIntoView(); return true;");
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("workflows-tab-http-form.png"));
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
    ASSERT_NO_FATAL_FAILURE(type_into("#wf-chat-text", "Add a step that says hello"));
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

// A graph the agent built in the chat is announced there, and its button opens it in the tab.
TEST_F(WorkflowsTab, AGraphTheAgentBuildsInTheChatOpensFromItsNotice) {
    ASSERT_NO_FATAL_FAILURE(start());
    use_the_fake({{"baseUrl", fake.url("/v1/")}, {"apiKey", "k"}});
    const Json graph{{"name", "Greeter"},
                     {"nodes", Json::array({{{"id", "t"}, {"type", "trigger.manual"}, {"x", 40}, {"y", 30}},
                                            {{"id", "hi"}, {"type", "flow.notify"}, {"title", "Say hello"},
                                             {"params", {{"message", "Hello"}}}, {"x", 40}, {"y", 130}}})},
                     {"edges", Json::array({{{"from", "t"}, {"to", "hi"}}})}};
    fake.reply(streamed_tool_call("call_build", "save_workflow_graph", graph));
    fake.reply(streamed_text("The Greeter workflow is ready."));
    send("Build me a workflow that says hello");
    ASSERT_TRUE(wait_until("sidebar", "return [...document.querySelectorAll('#messages .notice-line')].some((l) => "
                                      "l.textContent.startsWith('Workflow built: Greeter (2 nodes)'));"));
    eval("sidebar", "[...document.querySelectorAll('#messages .notice-line button')].find((b) => "
                    "b.textContent === 'Open in Workflows').click(); return true;");
    ASSERT_TRUE(wait_until("sidebar", "const w = document.getElementById('workflows'); return !!w && !w.hidden && "
                                      "!!document.querySelector('.wf-node[data-id=\"hi\"]');"));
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

    ASSERT_NO_FATAL_FAILURE(type_into("#wf-expr", "{{input.count}} for {{env.who}}"));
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
