// The run loop and the node step, through run_graph with the real node executor.
#include <initializer_list>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/graph_run_fixture.hpp"
#include "util/js_string.hpp"
#include "workflows/run/node_step.hpp"

namespace velmora {
namespace {

using testing::GraphRunFixture;

// "status|message|id:status id:status …" of a run record.
std::string summary(const Json& record) {
    std::string steps;
    for (const Json& step : record["nodes"]) {
        if (!steps.empty()) steps += " ";
        steps += value_to_string(step["id"]) + ":" + step["status"].get<std::string>();
    }
    return fmt::format("{}|{}|{}", record["status"].get<std::string>(), record["message"].get<std::string>(), steps);
}

// The recorded output of the first step of this node.
std::string output_of(const Json& record, const std::string& id) {
    for (const Json& step : record["nodes"])
        if (step["id"] == id) return step.contains("output") ? dump_json(step["output"]) : "<none>";
    return "<not run>";
}

constexpr const char* kBoom = R"("type":"flow.stop","params":{"error":true,"message":"boom"})";

std::string graph(const std::string& nodes, const std::string& edges) {
    return R"({"id":"g","name":"G","nodes":[{"id":"t","type":"trigger.manual"},)" + nodes + R"(],"edges":[)" + edges + "]}";
}

class Engine : public GraphRunFixture {};

TEST_F(Engine, EachSmallGraphRunsToItsRecord) {
    struct Case {
        std::string graph;
        std::string want;
        std::string node = "";  // whose output is checked
        std::string output = "";
        std::string source = "manual";
    };
    const std::string merge_pair = R"({"id":"s1","type":"transform.set","params":{"assignments":[{"name":"a","value":1}]}},
        {"id":"s2","type":"transform.set","params":{"assignments":[{"name":"a","value":2},{"name":"b","value":3}]}},)";
    const std::string merge_edges = R"({"from":"t","to":"s1"},{"from":"t","to":"s2"},{"from":"s1","to":"m"},{"from":"s2","to":"m"})";
    for (const Case& c : std::initializer_list<Case>{
             // A chain through a variable and a branch.
             {graph(R"({"id":"s","type":"transform.set","params":{"assignments":[{"name":"x","value":"1"}]}},
                       {"id":"i","type":"logic.if","params":{"left":"{{vars.x}}","op":"==","right":"1"}},
                       {"id":"y","type":"flow.noop"},{"id":"n","type":"flow.noop"})",
                    R"({"from":"t","to":"s"},{"from":"s","to":"i"},{"from":"i","to":"y","fromPort":"true"},
                       {"from":"i","to":"n","fromPort":"false"})"),
              "ok||t:ok s:ok i:ok y:ok", "y", R"({"x":"1"})"},
             // Two edges into one ordinary node: it runs once.
             {graph(R"({"id":"a","type":"flow.noop"},{"id":"b","type":"flow.noop"})",
                    R"({"from":"t","to":"a"},{"from":"a","to":"b"},{"from":"a","to":"b"})"),
              "ok||t:ok a:ok b:ok"},
             // A merge whose other branch was not taken runs after the drain with what came.
             {graph(R"({"id":"i","type":"logic.if","params":{"left":1,"op":"==","right":2}},{"id":"a","type":"flow.noop"},
                       {"id":"m","type":"flow.merge"},{"id":"z","type":"flow.noop"})",
                    R"({"from":"t","to":"i"},{"from":"i","to":"a","fromPort":"true"},{"from":"a","to":"m"},
                       {"from":"i","to":"m","fromPort":"false"},{"from":"t","to":"z"})"),
              "ok||t:ok i:ok z:ok m:ok", "m", "[{}]"},
             {graph(merge_pair + R"({"id":"m","type":"flow.merge","params":{"mode":"append"}})", merge_edges),
              "ok||t:ok s1:ok s2:ok m:ok", "m", R"([{"a":1},{"a":2,"b":3}])"},
             {graph(merge_pair + R"({"id":"m","type":"flow.merge","params":{"mode":"combine"}})", merge_edges),
              "ok||t:ok s1:ok s2:ok m:ok", "m", R"({"a":2,"b":3})"},
             {graph(merge_pair + R"({"id":"m","type":"flow.merge","params":{"mode":"chooseBranch"}})", merge_edges),
              "ok||t:ok s1:ok s2:ok m:ok", "m", R"({"a":1})"},
             // Among merges waiting with as many inputs, the first to get one goes first.
             {graph(R"({"id":"i","type":"logic.if","params":{"left":1,"op":"==","right":2}},{"id":"a","type":"flow.noop"},
                       {"id":"m1","type":"flow.merge"},{"id":"m2","type":"flow.merge"})",
                    R"({"from":"t","to":"i"},{"from":"i","to":"m2","fromPort":"false"},{"from":"i","to":"m1","fromPort":"false"},
                       {"from":"i","to":"a","fromPort":"true"},{"from":"a","to":"m1"},{"from":"a","to":"m2"})"),
              "ok||t:ok i:ok m2:ok m1:ok"},
             // A disabled node passes its input to every edge, "true" and "false" alike.
             {graph(R"({"id":"d","type":"logic.if","disabled":true,"params":{"left":1,"op":"==","right":2}},
                       {"id":"a","type":"flow.noop"},{"id":"b","type":"flow.noop"})",
                    R"({"from":"t","to":"d"},{"from":"d","to":"a","fromPort":"true"},{"from":"d","to":"b","fromPort":"false"})"),
              "ok||t:ok a:ok b:ok"},
             // flow.stop without an error ends its branch only.
             {graph(R"({"id":"s","type":"flow.stop"},{"id":"a","type":"flow.noop"})", R"({"from":"t","to":"s"},{"from":"s","to":"a"})"),
              "ok||t:ok s:ok"},
             // What a failure does, by onError and continueOnError.
             {graph(R"({"id":"f",)" + std::string(kBoom) + R"(,"onError":"errorPort"},{"id":"a","type":"flow.noop"})",
                    R"({"from":"t","to":"f"},{"from":"f","to":"a"})"),
              "ok||t:ok f:error"},
             {graph(R"({"id":"f",)" + std::string(kBoom) + R"(,"onError":"continueErrorOutput"},{"id":"a","type":"flow.noop"},
                       {"id":"h","type":"flow.noop"})",
                    R"({"from":"t","to":"f"},{"from":"f","to":"a"},{"from":"f","to":"h","fromPort":"error"})"),
              "ok||t:ok f:error h:ok", "h", R"({"error":"boom"})"},
             {graph(R"({"id":"f",)" + std::string(kBoom) + R"(,"onError":"continueRegularOutput"},{"id":"a","type":"flow.noop"})",
                    R"({"from":"t","to":"f"},{"from":"f","to":"a"})"),
              "ok||t:ok f:error a:ok", "a", R"({"error":"boom"})"},
             {graph(R"({"id":"f",)" + std::string(kBoom) + R"(,"onError":"later","continueOnError":true},{"id":"a","type":"flow.noop"})",
                    R"({"from":"t","to":"f"},{"from":"f","to":"a","fromPort":"error"})"),
              "ok||t:ok f:error a:ok", "a", R"({"error":"boom"})"},
             {graph(R"({"id":"f",)" + std::string(kBoom) + R"(,"onError":"stop","continueOnError":true,"title":"Stopper"},
                       {"id":"a","type":"flow.noop"})",
                    R"({"from":"t","to":"f"},{"from":"f","to":"a"})"),
              "error|Stopper: boom|t:ok f:error"},
             {graph(R"({"id":"f",)" + std::string(kBoom) + R"(},{"id":"a","type":"flow.noop"})", R"({"from":"t","to":"f"},{"from":"f","to":"a"})"),
              "error|flow.stop: boom|t:ok f:error"},
             // A script that throws, titled: the run ends with its title, and queued nodes never run.
             {graph(R"J({"id":"x","type":"transform.code","title":"Fetch","params":{"code":"throw new Error('boom')"}},
                       {"id":"y","type":"flow.noop"})J",
                    R"({"from":"t","to":"x"},{"from":"t","to":"y"})"),
              "error|Fetch: boom|t:ok x:error"},
             // Pinned data replaces the node in runs by hand only.
             {graph(R"({"id":"p","type":"transform.set","pinData":{"pinned":true},"params":{"assignments":[{"name":"v","value":1}]}})",
                    R"({"from":"t","to":"p"})"),
              "ok||t:ok p:ok", "p", R"({"pinned":true})"},
             {graph(R"({"id":"p","type":"transform.set","pinData":{"pinned":true},"params":{"assignments":[{"name":"v","value":1}]}})",
                    R"({"from":"t","to":"p"})"),
              "ok||t:ok p:ok", "p", R"({"v":1})", "schedule"},
             {graph(R"({"id":"p","type":"flow.forEach","pinData":false,"params":{"items":[1]}},{"id":"a","type":"flow.noop"})",
                    R"({"from":"t","to":"p"},{"from":"p","to":"a"})"),
              "ok||t:ok p:ok a:ok", "p", "false"},
             {graph(R"({"id":"p","type":"flow.noop","pinData":null})", R"({"from":"t","to":"p"})"), "ok||t:ok p:ok", "p", "{}"},
             // forEach: batches of 2 over three items, the body once a batch, then "done".
             {graph(R"({"id":"fe","type":"flow.forEach","params":{"items":[1,2,3],"batchSize":2}},{"id":"b","type":"flow.noop"},
                       {"id":"d","type":"flow.noop"})",
                    R"({"from":"t","to":"fe"},{"from":"fe","to":"b","fromPort":"loop"},{"from":"fe","to":"d","fromPort":"done"},
                       {"from":"b","to":"fe"})"),
              "ok||t:ok b:ok b:ok fe:ok d:ok", "fe", R"({"items":[[1,2],[3]],"count":2})"},
             // Without items it goes over its input; an object is one item; batch size 0 is 1.
             {graph(R"({"id":"fe","type":"flow.forEach","params":{"items":"","batchSize":0}},{"id":"b","type":"flow.noop"})",
                    R"({"from":"t","to":"fe"},{"from":"fe","to":"b","fromPort":"loop"})"),
              "ok||t:ok b:ok fe:ok", "fe", R"({"items":[{}],"count":1})"},
         }) {
        store_graphs(Json::array({parse(c.graph)}));
        const Json record = run_stored(0, c.source).value();
        EXPECT_EQ(summary(record), c.want) << c.graph;
        if (!c.node.empty()) {
            EXPECT_EQ(output_of(record, c.node), c.output) << c.graph;
        }
        EXPECT_FALSE(record.contains("droppedNodes")) << c.graph;
    }
}

TEST_F(Engine, MergeInputsByMode) {
    struct Case {
        const char* mode;
        const char* inputs;
        const char* want;
    };
    for (auto [mode, inputs, want] : std::initializer_list<Case>{
             {"append", R"([[1,2],null,3])", "[1,2,3]"},
             {"", R"([{"a":1},"x"])", R"([{"a":1},"x"])"},
             {"combine", R"([{"a":1},{"a":2,"b":3},7])", R"({"a":2,"b":3})"},
             {"chooseBranch", R"([null,5,6])", "5"},
             {"chooseBranch", R"([null])", "null"},
         }) {
        const Json list = parse(inputs);
        const std::vector<Json> values(list.begin(), list.end());
        EXPECT_EQ(dump_json(merge_inputs(Json{{"params", {{"mode", mode}}}}, values)), want) << mode << " " << inputs;
    }
}

TEST_F(Engine, ADisabledNodeLeavesNoEventsAndNoRecord) {
    run_alone(parse(graph(R"({"id":"d","type":"flow.noop","disabled":1},{"id":"a","type":"flow.noop"})",
                          R"({"from":"t","to":"d"},{"from":"d","to":"a"})")));
    std::vector<std::string> seen;
    for (const Json& e : events_of({"wf_node_start", "wf_node_done"}))
        seen.push_back(e["type"].get<std::string>() + " " + value_to_string(e["nodeId"]));
    EXPECT_EQ(seen, (std::vector<std::string>{"wf_node_start t", "wf_node_done t", "wf_node_start a", "wf_node_done a"}));
}

TEST_F(Engine, TheNodeEventsCarryTheGraphAndTheWholeError) {
    run_alone(parse(graph(R"({"id":"f","type":"flow.stop","params":{"error":true,"message":"{{input.long}}"}})",
                          R"({"from":"t","to":"f"})")),
              "manual", Json{{"long", std::string(700, 'x')}});
    const auto done = mirror->of_type("wf_node_done");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0]["preview"].get<std::string>(), dump_json(Json{{"long", std::string(600 - 9, 'x')}}).substr(0, 600) + "…");
    EXPECT_EQ(done[1]["preview"], std::string(700, 'x'));
    EXPECT_EQ(done[1]["graphId"], "g");
    EXPECT_TRUE(done[1].contains("ms"));
    EXPECT_EQ(dump_json(mirror->of_type("wf_node_start").at(1)), R"({"type":"wf_node_start","graphId":"g","nodeId":"f"})");
}

TEST_F(Engine, RecordsCutLongValuesByCharacters) {
    struct Case {
        Json value;
        size_t limit;
        std::string want;
        bool truncated;
    };
    for (const auto& [value, limit, want, truncated] : std::initializer_list<Case>{
             {Json(std::string(20001, 'a')), 20000, "\"" + std::string(20000, 'a') + "… [truncated]\"", true},
             {Json(std::string(20000, 'a')), 20000, "\"" + std::string(20000, 'a') + "\"", false},
             {Json("ééé"), 2, "\"éé… [truncated]\"", true},
             {Json{{"k", "v"}}, 9, R"({"k":"v"})", false},
             {Json{{"k", "vv"}}, 9, R"("{\"k\":\"vv\"… [truncated]")", true},
         }) {
        const CutValue cut = cut_output_text(value, limit);
        EXPECT_EQ(dump_json(cut.value), want);
        EXPECT_EQ(cut.truncated, truncated);
    }
    EXPECT_EQ(node_output_preview(Json(std::string(601, 'p'))), std::string(600, 'p') + "…");
    EXPECT_EQ(node_output_preview(Json(std::string(600, 'p'))), std::string(600, 'p'));
    // The record keeps the cut output with its flag, and variables cut to 2000 characters.
    const Json record = run_alone(parse(graph(R"({"id":"s","type":"transform.set","params":{"assignments":[{"name":"v","value":"{{input.v}}"}]}},
        {"id":"a","type":"flow.noop"})", R"({"from":"t","to":"s"},{"from":"s","to":"a"})")), "manual", Json{{"v", std::string(20001, 'v')}});
    const Json& a = record["nodes"][2];
    EXPECT_EQ(a["outputTruncated"], true);
    EXPECT_EQ(a["inputTruncated"], true);
    EXPECT_EQ(a["vars"]["v"], std::string(2000, 'v') + "… [truncated]");
}

TEST_F(Engine, TheRunRefusesTheExecutionAfterTheFourThousandthWithoutARecord) {
    Json items = Json::array();
    for (int i = 0; i < 1000; ++i) items.push_back(i);
    Json g = parse(graph(R"({"id":"fe","type":"flow.forEach","params":{}},{"id":"b1","type":"flow.noop"},{"id":"b2","type":"flow.noop"},
        {"id":"b3","type":"flow.noop"},{"id":"b4","type":"flow.noop"},{"id":"after","type":"flow.noop"})",
                         R"({"from":"t","to":"fe"},{"from":"fe","to":"b1","fromPort":"loop"},{"from":"b1","to":"b2"},
                            {"from":"b2","to":"b3"},{"from":"b3","to":"b4"},{"from":"fe","to":"after","fromPort":"done"})"));
    g["nodes"][1]["params"]["items"] = items;
    const Json record = run_alone(g);
    EXPECT_EQ(record["status"], "error");
    EXPECT_EQ(record["message"], "Too many node executions (possible loop).");
    // t, the forEach, 999 batches of four and two nodes of the last: 4000 executions, each recorded
    // or counted as dropped; the refused 4001st is neither.
    EXPECT_EQ(record["nodes"].size(), 250u);
    EXPECT_EQ(record["droppedNodes"], 4000 - 250);
    std::vector<Json> refused;
    for (const Json& e : mirror->of_type("wf_node_done"))
        if (!e.contains("ms")) refused.push_back(e);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(dump_json(refused[0]), R"({"type":"wf_node_done","graphId":"g","nodeId":"b3","status":"error",)"
                                     R"("preview":"Too many node executions (possible loop)."})");
    EXPECT_EQ(mirror->of_type("wf_loop").size(), 1000u);
}

TEST_F(Engine, TheTwoHundredFiftyFirstRecordIsDroppedAndCounted) {
    Json items = Json::array();
    for (int i = 0; i < 249; ++i) items.push_back(i);
    Json g = parse(graph(R"({"id":"fe","type":"flow.forEach","params":{}},{"id":"b","type":"flow.noop"})",
                         R"({"from":"t","to":"fe"},{"from":"fe","to":"b","fromPort":"loop"})"));
    g["nodes"][1]["params"]["items"] = items;
    const Json record = run_alone(g);
    EXPECT_EQ(record["status"], "ok");
    ASSERT_EQ(record["nodes"].size(), 250u);
    EXPECT_EQ(record["droppedNodes"], 1);
    // The forEach's own record, the 251st, is the one that went.
    EXPECT_EQ(record["nodes"].back()["id"], "b");
    EXPECT_EQ(mirror->of_type("wf_node_done").size(), 251u);
}

TEST_F(Engine, RetryPoliciesClampAndCutTheirNumbers) {
    struct Case {
        const char* retry;
        uint32_t attempts;
        int64_t wait;
    };
    for (auto [retry, attempts, wait] : std::initializer_list<Case>{
             {R"({"attempts":3,"waitMs":10})", 3, 10},
             {R"({"attempts":99})", 10, 1000},
             {R"({"attempts":"2"})", 2, 1000},
             {R"({"attempts":2.7,"waitMs":70000})", 2, 60000},
             {R"({"attempts":1,"waitMs":null})", 1, 0},
             {R"({"attempts":1,"waitMs":-5})", 1, 0},
             {R"({"attempts":"x","waitMs":"25"})", 0, 25},
             {"3", 0, 1000},
         }) {
        const RetryPolicy policy = read_retry_policy(Json{{"retry", parse(retry)}});
        EXPECT_EQ(policy.attempts, attempts) << retry;
        EXPECT_EQ(policy.wait.count(), wait) << retry;
    }
}

TEST_F(Engine, AFailingNodeIsRepeatedWithTheRecordedPauses) {
    struct Case {
        const char* retry;
        std::vector<int64_t> pauses;
    };
    for (const auto& [retry, want] : std::initializer_list<Case>{
             {R"({"attempts":3,"waitMs":10})", {10, 10, 10}},
             {R"({"attempts":99,"waitMs":0})", std::vector<int64_t>(10, 0)},
             {R"({"attempts":"2"})", {1000, 1000}},
             {R"({"attempts":1,"waitMs":null})", {0}},
         }) {
        mirror->clear();
        const auto before = pauses.pauses().size();
        Json g = parse(graph(R"({"id":"f",)" + std::string(kBoom) + "}", R"({"from":"t","to":"f"})"));
        g["nodes"][1]["retry"] = parse(retry);
        const Json record = run_alone(g);
        EXPECT_EQ(record["message"], "flow.stop: boom") << retry;
        const auto all = pauses.pauses();
        EXPECT_EQ(std::vector<int64_t>(all.begin() + static_cast<long>(before), all.end()), want) << retry;
        const auto retries = mirror->of_type("wf_node_retry");
        ASSERT_EQ(retries.size(), want.size()) << retry;
        EXPECT_EQ(dump_json(retries[0]),
                  fmt::format(R"({{"type":"wf_node_retry","nodeId":"f","attempt":1,"of":{},"error":"boom"}})", want.size()));
        EXPECT_EQ(retries.back()["attempt"], want.size());
    }
}

TEST_F(Engine, ForEachBatchesAndTheirEvents) {
    run_alone(parse(graph(R"({"id":"fe","type":"flow.forEach","params":{"items":[1,2,3],"batchSize":2}},{"id":"b","type":"flow.noop"})",
                          R"({"from":"t","to":"fe"},{"from":"fe","to":"b","fromPort":"loop"})")));
    const auto loops = mirror->of_type("wf_loop");
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(dump_json(loops[0]), R"({"type":"wf_loop","graphId":"g","nodeId":"fe","index":0,"total":2})");
    EXPECT_EQ(dump_json(loops[1]), R"({"type":"wf_loop","graphId":"g","nodeId":"fe","index":1,"total":2})");

    mirror->clear();
    Json items = Json::array();
    for (int i = 0; i < 2500; ++i) items.push_back(i);
    Json g = parse(graph(R"({"id":"fe","type":"flow.forEach","params":{"batchSize":1000}},{"id":"b","type":"flow.noop"})",
                         R"({"from":"t","to":"fe"},{"from":"fe","to":"b","fromPort":"loop"})"));
    g["nodes"][1]["params"]["items"] = items;
    const Json record = run_alone(g);
    ASSERT_EQ(mirror->of_type("wf_loop").size(), 1u);
    EXPECT_EQ(dump_json(mirror->of_type("wf_loop")[0]), R"({"type":"wf_loop","graphId":"g","nodeId":"fe","index":0,"total":1})");
    const Json& fe = record["nodes"].back();
    EXPECT_EQ(fe["id"], "fe");
    EXPECT_EQ(fe["output"]["count"], 1);
    EXPECT_EQ(fe["output"]["truncated"], true);
    // The batch's one item is the first 1000 of the list.
    EXPECT_EQ(record["nodes"][1]["input"].size(), 1000u);
    EXPECT_EQ(record["nodes"][1]["input"].back(), 999);
}

TEST_F(Engine, ASubWorkflowRunsInlineAndItsFailureIsTheNodes) {
    store_graphs(parse(R"([
        {"id":"parent","name":"Parent","nodes":[{"id":"t","type":"trigger.manual"},
            {"id":"call","type":"flow.subworkflow","title":"Call","params":{"name":"CHILD","input":{"x":1}}}],
         "edges":[{"from":"t","to":"call"}]},
        {"id":"child","name":"child","nodes":[{"id":"c1","type":"flow.noop"},
            {"id":"c2","type":"flow.stop","title":"Fetch","params":{"error":true,"message":"boom"}}],
         "edges":[{"from":"c1","to":"c2"}]},
        {"id":"calm","name":"Calm","nodes":[{"id":"t","type":"trigger.manual"},
            {"id":"call","type":"flow.subworkflow","params":{"graphId":"parent"},"onError":"continue"},{"id":"a","type":"flow.noop"}],
         "edges":[{"from":"t","to":"call"},{"from":"call","to":"a"}]},
        {"id":"lost","name":"Lost","nodes":[{"id":"call","type":"flow.subworkflow","params":{"graphId":"nope"}}]}])"));
    const Json failed = run_stored(0).value();
    EXPECT_EQ(summary(failed), "error|Call: Fetch: boom|t:ok c1:ok c2:error call:error");
    EXPECT_EQ(dump_json(failed["nodes"][1]["input"]), R"({"x":1})");
    // The child's node events carry the child's graph.
    EXPECT_EQ(mirror->of_type("wf_node_start").at(1)["graphId"], "parent");
    EXPECT_EQ(mirror->of_type("wf_node_start").at(2)["graphId"], "child");
    EXPECT_EQ(mirror->of_type("wf_graph_start").size(), 1u);
    // A parent set to continue goes on after the failed child.
    EXPECT_EQ(summary(run_stored(2).value()), "ok||t:ok t:ok c1:ok c2:error call:error call:error a:ok");
    EXPECT_EQ(summary(run_stored(3).value()), "error|flow.subworkflow: Sub-workflow not found — pick one in this step.|call:error");
}

TEST_F(Engine, AGraphThatCallsItselfFailsAtTheEighthCopy) {
    store_graphs(parse(R"([{"id":"self","name":"Self","nodes":[{"id":"t","type":"trigger.manual"},
        {"id":"s","type":"flow.subworkflow","title":"Call","params":{"graphId":"self"}}],"edges":[{"from":"t","to":"s"}]}])"));
    const Json record = run_stored(0).value();
    std::string want;
    for (int i = 0; i < 9; ++i) want += "Call: ";
    EXPECT_EQ(record["message"], want + "Sub-workflows are nested too deeply.");
    EXPECT_EQ(record["nodes"].size(), 18u);
}

TEST_F(Engine, ASubWorkflowInsideALoopRunsItsNodeOfTheLoopsId) {
    store_graphs(parse(R"([
        {"id":"outer","name":"Outer","nodes":[{"id":"t","type":"trigger.manual"},
            {"id":"same","type":"flow.forEach","params":{"items":[1,2]}},{"id":"call","type":"flow.subworkflow","params":{"graphId":"inner"}}],
         "edges":[{"from":"t","to":"same"},{"from":"same","to":"call","fromPort":"loop"}]},
        {"id":"inner","name":"Inner","nodes":[{"id":"same","type":"flow.noop"}]}])"));
    // The inner graph's node shares the looping node's id, but it is another graph's run.
    EXPECT_EQ(summary(run_stored(0).value()), "ok||t:ok same:ok call:ok same:ok call:ok same:ok");
}

// Every member of a stored run record in its order, with variables that stay the same over
// several steps (the records share them until the run's record is built), change only in type
// (1 and 1.0), change past their cut (the recorded value is the same), change only in member
// order, and an environment set on the way; an input whose headers are redacted and a failed step.
TEST_F(Engine, TheStoredRecordKeepsItsShapeWhateverTheVariablesDo) {
    const std::string x2500(2500, 'x');
    Json assignments_1 = Json::array({Json{{"name", "a"}, {"value", x2500}},
                                      Json{{"name", "b"}, {"value", parse(R"({"k":[1,2.5,null,true]})")}},
                                      Json{{"name", "c"}, {"value", 1}}});
    Json g = parse(R"({"id":"g","name":"G","nodes":[{"id":"t","type":"trigger.manual"},{"id":"n0","type":"flow.noop"},
        {"id":"s1","type":"transform.set"},{"id":"n1","type":"flow.noop","title":"One"},{"id":"n2","type":"flow.noop","title":""},
        {"id":"s2","type":"transform.set","params":{"assignments":[{"name":"c","value":1.0}]}},{"id":"n3","type":"flow.noop"},
        {"id":"s3","type":"transform.set"},{"id":"n4","type":"flow.noop"},
        {"id":"code","type":"transform.code","params":{"code":"var a = vars.a; delete vars.a; vars.a = a; env.mode = 'x'; return input;"}},
        {"id":"n5","type":"flow.noop"},{"id":"f","type":"flow.stop","onError":"continueRegularOutput","params":{"error":true,"message":"E"}},
        {"id":"n6","type":"flow.noop"}],"edges":[]})");
    g["nodes"][2]["params"]["assignments"] = assignments_1;
    g["nodes"][7]["params"]["assignments"] = Json::array({Json{{"name", "a"}, {"value", x2500 + "tail"}}});
    const std::vector<std::string> chain{"t", "n0", "s1", "n1", "n2", "s2", "n3", "s3", "n4", "code", "n5", "f", "n6"};
    for (size_t i = 1; i < chain.size(); ++i) g["edges"].push_back(Json{{"from", chain[i - 1]}, {"to", chain[i]}});
    const Json input = parse(R"({"headers":{"Authorization":"Bearer s","Cookie":"c=1","X-Other":"kept"},"v":-0.0})");
    const Json record = run_alone(g, "manual", input);

    // The same record in the history as the one answered.
    ASSERT_EQ(runs_of("g").size(), 1u);
    EXPECT_EQ(dump_json(runs_of("g")[0]), dump_json(record));
    // What changes from run to run set aside, and the long texts named.
    Json stable = record;
    stable["id"] = "r";
    stable["startedAt"] = 0;
    stable["finishedAt"] = 0;
    for (Json& step : stable["nodes"]) step["ms"] = 0;
    std::string text = dump_json(stable);
    const auto name = [&](const std::string& what, const std::string& as) {
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + as.size()))
            text.replace(at, what.size(), as);
    };
    name(x2500, "X2500");
    name(std::string(2000, 'x') + "… [truncated]", "CUT");
    // To the letter what the engine stored when every step copied the variables into its record.
    EXPECT_EQ(text,
              R"({"id":"r","source":"manual","status":"ok","message":"","startedAt":0,"finishedAt":0,"nodes":[)"
              R"({"id":"t","type":"trigger.manual","status":"ok","ms":0,"input":{"headers":{"Authorization":"[redacted]","Cookie":"[redacted]","X-Other":"kept"},"v":-0.0},"vars":{},"env":{},"output":{"headers":{"Authorization":"[redacted]","Cookie":"[redacted]","X-Other":"kept"},"v":-0.0}},)"
              R"({"id":"n0","type":"flow.noop","status":"ok","ms":0,"input":{"headers":{"Authorization":"[redacted]","Cookie":"[redacted]","X-Other":"kept"},"v":-0.0},"vars":{},"env":{},"output":{"headers":{"Authorization":"[redacted]","Cookie":"[redacted]","X-Other":"kept"},"v":-0.0}},)"
              R"({"id":"s1","type":"transform.set","status":"ok","ms":0,"input":{"headers":{"Authorization":"[redacted]","Cookie":"[redacted]","X-Other":"kept"},"v":-0.0},"vars":{},"env":{},"output":{"a":"X2500","b":{"k":[1,2.5,null,true]},"c":1}},)"
              R"({"id":"n1","type":"flow.noop","title":"One","status":"ok","ms":0,"input":{"a":"X2500","b":{"k":[1,2.5,null,true]},"c":1},"vars":{"a":"CUT","b":{"k":[1,2.5,null,true]},"c":1},"env":{},"output":{"a":"X2500","b":{"k":[1,2.5,null,true]},"c":1}},)"
              R"({"id":"n2","type":"flow.noop","status":"ok","ms":0,"input":{"a":"X2500","b":{"k":[1,2.5,null,true]},"c":1},"vars":{"a":"CUT","b":{"k":[1,2.5,null,true]},"c":1},"env":{},"output":{"a":"X2500","b":{"k":[1,2.5,null,true]},"c":1}},)"
              R"({"id":"s2","type":"transform.set","status":"ok","ms":0,"input":{"a":"X2500","b":{"k":[1,2.5,null,true]},"c":1},"vars":{"a":"CUT","b":{"k":[1,2.5,null,true]},"c":1},"env":{},"output":{"c":1.0}},)"
              R"({"id":"n3","type":"flow.noop","status":"ok","ms":0,"input":{"c":1.0},"vars":{"a":"CUT","b":{"k":[1,2.5,null,true]},"c":1.0},"env":{},"output":{"c":1.0}},)"
              R"({"id":"s3","type":"transform.set","status":"ok","ms":0,"input":{"c":1.0},"vars":{"a":"CUT","b":{"k":[1,2.5,null,true]},"c":1.0},"env":{},"output":{"a":"X2500tail"}},)"
              R"({"id":"n4","type":"flow.noop","status":"ok","ms":0,"input":{"a":"X2500tail"},"vars":{"a":"CUT","b":{"k":[1,2.5,null,true]},"c":1.0},"env":{},"output":{"a":"X2500tail"}},)"
              R"({"id":"code","type":"transform.code","status":"ok","ms":0,"input":{"a":"X2500tail"},"vars":{"a":"CUT","b":{"k":[1,2.5,null,true]},"c":1.0},"env":{},"output":{"a":"X2500tail"}},)"
              R"({"id":"n5","type":"flow.noop","status":"ok","ms":0,"input":{"a":"X2500tail"},"vars":{"b":{"k":[1,2.5,null,true]},"c":1,"a":"CUT"},"env":{"mode":"x"},"output":{"a":"X2500tail"}},)"
              R"({"id":"f","type":"flow.stop","status":"error","ms":0,"input":{"a":"X2500tail"},"vars":{"b":{"k":[1,2.5,null,true]},"c":1,"a":"CUT"},"env":{"mode":"x"},"error":"E"},)"
              R"({"id":"n6","type":"flow.noop","status":"ok","ms":0,"input":{"error":"E"},"vars":{"b":{"k":[1,2.5,null,true]},"c":1,"a":"CUT"},"env":{"mode":"x"},"output":{"error":"E"}})"
              "]}");
}

TEST_F(Engine, AStopDuringAWaitEndsTheRunStoppedNotFailed) {
    store_graphs(parse(R"([{"id":"g","name":"G","nodes":[{"id":"t","type":"trigger.manual"},
        {"id":"w","type":"flow.wait","params":{"seconds":3600}},{"id":"a","type":"flow.noop"}],
        "edges":[{"from":"t","to":"w"},{"from":"w","to":"a"}]},
        {"id":"watch","name":"Watcher","nodes":[{"id":"e","type":"trigger.error"}]}])"));
    const Json graph = store->store_get("workflowGraphs")[0];
    auto done = asio::co_spawn(asio::make_strand(runtime.executor()), run_graph(brain, engine, "manual", std::nullopt, graph, Json::object()),
                               asio::use_future);
    ASSERT_TRUE(wait_for_event("wf_node_start", "nodeId", "w"));
    request_stop(*brain);
    const Json record = done.get().value();
    EXPECT_EQ(summary(record), "stopped|Stopped by the user.|t:ok w:error");
    EXPECT_EQ(record["nodes"][1]["error"], "Stopped while waiting.");
    EXPECT_TRUE(runs_of("watch").empty());
    EXPECT_FALSE(agent_is_busy(*brain));
}

}  // namespace
}  // namespace velmora
