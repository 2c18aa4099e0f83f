// One step run again: what step_record rebuilds from the stored runs, and replay_workflow_step's
// events, records and refusals (a cut context, a busy brain, a step or graph that is gone).
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/graph_run_fixture.hpp"
#include "workflows/run/step_records.hpp"
#include "workflows/run/step_replay.hpp"

namespace velmora {
namespace {

using testing::GraphRunFixture;

Json parse(const std::string& text) { return parse_json(text).value(); }

std::string cut_text(size_t chars) { return std::string(chars, 'x') + "… [truncated]"; }

std::vector<std::string> types_of(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(json_string_member(e, "type").value_or("?"));
    return out;
}

// p → b, and q → b: b's predecessors in edge order.
const char* kGraph = R"({"id":"g","name":"Flow","nodes":[{"id":"p","type":"flow.noop"},{"id":"q","type":"flow.noop"},
    {"id":"b","type":"flow.noop"}],"edges":[{"from":"q","to":"c"},{"from":"p","to":"b"},{"from":"q","to":"b"}]})";

TEST(StepRecord, PredecessorsAreTheEdgesEndingAtTheNodeInEdgeOrder) {
    const std::vector<Json> from = step_predecessors(parse(kGraph), "b");
    EXPECT_EQ(dump_json(Json(from)), R"(["p","q"])");
    EXPECT_TRUE(step_predecessors(parse(R"({"edges":[{"from":"p","to":7}]})"), "7").empty());
}

TEST(StepRecord, RebuildsWhatTheStepSawFromTheRuns) {
    struct Case {
        const char* name;
        const char* runs;
        const char* want;  // {input, vars, env, nodes, inputTruncated, earlierTruncated}
    };
    const std::string cut = cut_text(2000);
    const std::string short_cut = cut_text(1999);
    for (const auto& c : std::initializer_list<Case>{
             {"the newest full run's record, with the records before it",
              R"([{"source":"step","nodes":[{"id":"b","status":"ok","input":"replayed"}]},
                  {"source":"manual","nodes":[{"id":"p","status":"ok","output":{"x":1}},{"id":"q","status":"error","error":"E"},
                    {"id":"b","status":"ok","input":{"in":1},"vars":{"v":2},"env":{"e":3}}]},
                  {"source":"manual","nodes":[{"id":"b","status":"ok","input":"older"}]}])",
              R"({"input":{"in":1},"vars":{"v":2},"env":{"e":3},"nodes":{"p":{"x":1},"q":{"error":"E"}},"inputTruncated":false,"earlierTruncated":false})"},
             {"vars and env that are not objects read as {}",
              R"([{"nodes":[{"id":"b","status":"ok","vars":[1],"env":"x"}]}])",
              R"({"input":null,"vars":{},"env":{},"nodes":{},"inputTruncated":false,"earlierTruncated":false})"},
             {"never ran: the predecessor's newest whole output",
              R"([{"source":"step","nodes":[{"id":"p","status":"ok","output":{"a":9},"outputTruncated":true}]},
                  {"source":"manual","nodes":[{"id":"p","status":"ok","output":{"a":1}}]},
                  {"source":"manual","nodes":[{"id":"p","status":"ok","output":{"a":0}}]}])",
              R"({"input":{"a":1},"vars":{},"env":{},"nodes":{"p":{"a":1}},"inputTruncated":false,"earlierTruncated":false})"},
             {"a replay's output counts for a predecessor",
              R"([{"source":"step","nodes":[{"id":"q","status":"ok","output":"from q"}]}])",
              R"({"input":"from q","vars":{},"env":{},"nodes":{"q":"from q"},"inputTruncated":false,"earlierTruncated":false})"},
             {"no predecessor ever succeeded: an empty input",
              R"([{"nodes":[{"id":"p","status":"error","error":"E"}]},{"nodes":[{"id":7,"status":"ok","output":1}]}])",
              R"({"input":{},"vars":{},"env":{},"nodes":{},"inputTruncated":false,"earlierTruncated":false})"},
             {"a cut input",
              R"([{"nodes":[{"id":"b","status":"ok","input":"…","inputTruncated":true}]}])",
              R"({"input":"…","vars":{},"env":{},"nodes":{},"inputTruncated":true,"earlierTruncated":false})"},
             {"a cut earlier output",
              R"([{"nodes":[{"id":"p","status":"ok","output":"…","outputTruncated":true},{"id":"b","status":"ok","input":1}]}])",
              R"({"input":1,"vars":{},"env":{},"nodes":{"p":"…"},"inputTruncated":false,"earlierTruncated":true})"},
         }) {
        const StepContext got = step_record(parse(c.runs), parse(kGraph), "b");
        const Json seen{{"input", got.input},          {"vars", got.vars},
                        {"env", got.env},              {"nodes", got.nodes},
                        {"inputTruncated", got.input_truncated}, {"earlierTruncated", got.earlier_truncated}};
        EXPECT_EQ(dump_json(seen), c.want) << c.name;
    }
    // A var or env value in the cut form marks the context; one that only looks alike does not.
    for (const auto& [vars, cut_seen] : std::initializer_list<std::pair<Json, bool>>{
             {Json{{"v", cut}}, true}, {Json{{"v", short_cut}}, false}, {Json{{"v", Json::array({cut})}}, false}}) {
        Json runs = Json::array({Json{{"nodes", Json::array({Json{{"id", "b"}, {"status", "ok"}, {"vars", vars}}})}}});
        EXPECT_EQ(step_record(runs, parse(kGraph), "b").earlier_truncated, cut_seen) << dump_json(vars);
        runs[0]["nodes"][0]["env"] = vars;
        runs[0]["nodes"][0].erase("vars");
        EXPECT_EQ(step_record(runs, parse(kGraph), "b").earlier_truncated, cut_seen) << dump_json(vars);
    }
}

TEST(StepRecord, RecordedVariablesAreSharedWhileTheyStayExactlyTheSame) {
    const Json vars = parse(R"({"a":1,"b":{"k":[1,2.5,null]},"c":"t","z":0.0})");
    SharedRecordedValues shared;
    const std::shared_ptr<const Json> first = shared.recorded(vars);
    EXPECT_EQ(dump_json(*first), dump_json(vars));
    EXPECT_EQ(shared.recorded(parse(dump_json(vars))), first);
    // Whatever a record would show differently makes new ones: a type (1.0 is no 1), a member
    // order, a text, a nested member, the sign of a zero.
    for (const char* other : {R"({"a":1.0,"b":{"k":[1,2.5,null]},"c":"t","z":0.0})",
                              R"({"b":{"k":[1,2.5,null]},"a":1,"c":"t","z":0.0})",
                              R"({"a":1,"b":{"k":[1,2.5,null]},"c":"u","z":0.0})",
                              R"({"a":1,"b":{"k":[1,2.5,false]},"c":"t","z":0.0})",
                              R"({"a":1,"b":{"k":[1,2.5,null]},"c":"t","z":-0.0})", R"({"a":1})", "[]"}) {
        SharedRecordedValues fresh;
        const std::shared_ptr<const Json> before = fresh.recorded(vars);
        const std::shared_ptr<const Json> after = fresh.recorded(parse(other));
        EXPECT_NE(after, before) << other;
        EXPECT_EQ(dump_json(*after), dump_json(recorded_variables(parse(other)))) << other;
        EXPECT_EQ(fresh.recorded(vars), fresh.recorded(vars)) << other;
        EXPECT_EQ(dump_json(*fresh.recorded(vars)), dump_json(vars)) << other;
    }
    // A value cut in the record: the same value again shares it, one that differs past the cut
    // (recorded the same) and then the first one again are told apart from what was recorded.
    const std::string long_text(2500, 'x');
    SharedRecordedValues cut;
    const std::shared_ptr<const Json> cut_first = cut.recorded(Json{{"v", long_text}});
    EXPECT_EQ((*cut_first)["v"], std::string(2000, 'x') + "… [truncated]");
    EXPECT_EQ(cut.recorded(Json{{"v", long_text}}), cut_first);
    const std::shared_ptr<const Json> cut_tail = cut.recorded(Json{{"v", long_text + "y"}});
    EXPECT_NE(cut_tail, cut_first);
    EXPECT_EQ(dump_json(*cut_tail), dump_json(*cut_first));
    EXPECT_EQ(cut.recorded(Json{{"v", long_text + "y"}}), cut_tail);
    EXPECT_NE(cut.recorded(Json{{"v", std::string(2000, 'x') + "… [truncated]"}}), cut_tail);
}

// A pending record becomes the stored one with copies of its shared values in their places.
TEST(StepRecord, AStoredRecordHasItsVariablesWhereTheyWere) {
    SharedRecordedValues vars, env;
    StepRecordStart start = record_start(parse(R"({"headers":{"Cookie":"c"},"x":1})"), parse(R"({"v":1})"),
                                         parse(R"({"e":2})"), vars, env);
    PendingStepRecord pending = new_step_record(parse(R"({"id":"n","type":"flow.noop","title":"T"})"), "ok", 5, std::move(start));
    pending.record["output"] = 3;
    const std::string want = R"({"id":"n","type":"flow.noop","title":"T","status":"ok","ms":5,)"
                             R"("input":{"headers":{"Cookie":"[redacted]"},"x":1},"vars":{"v":1},"env":{"e":2},"output":3})";
    EXPECT_EQ(dump_json(stored_step_record(pending)), want);
    EXPECT_EQ(dump_json(stored_step_record(std::move(pending))), want);
}

class StepReplay : public GraphRunFixture {
protected:
    void replay(const std::string& graph, const std::string& node) {
        run_task(replay_workflow_step(brain, engine, graph, node));
    }
    void store_runs(const Json& runs) { write_local({{"workflowRuns", Json{{"g", runs}}}}); }
};

// a sets vars, b reads the outputs before it and the environment.
const char* kReplayGraph = R"({"id":"g","name":"Replayable","nodes":[{"id":"t","type":"trigger.manual"},
    {"id":"a","type":"flow.noop"},{"id":"f","type":"flow.noop"},
    {"id":"b","type":"transform.set","title":"Collect","params":{"assignments":[
      {"name":"got","value":"{{nodes.a.x}}"},{"name":"env","value":"{{env.x}}"},{"name":"failed","value":"{{nodes.f.error}}"},
      {"name":"in","value":"{{input.v}}"}]}},
    {"id":"s","type":"flow.stop","params":{"error":true,"message":"E"}}],
    "edges":[{"from":"t","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"s"}]})";

const char* kFullRun = R"({"id":"r1","source":"manual","status":"ok","message":"","nodes":[
    {"id":"a","type":"flow.noop","status":"ok","output":{"x":"from a"}},
    {"id":"f","type":"flow.noop","status":"error","error":"it broke"},
    {"id":"b","type":"transform.set","status":"ok","input":{"v":1},"vars":{"k":"kept"},"env":{"x":"from env"}}]})";

TEST_F(StepReplay, ReplaysWithTheRecordedContextAndRecordsAStepRun) {
    store_graphs(Json::array({parse(kReplayGraph)}));
    store_runs(Json::array({parse(kFullRun)}));
    replay("g", "b");

    const Json runs = runs_of("g");
    ASSERT_EQ(runs.size(), 2u);
    const Json& run = runs[0];
    const std::string run_id = run["id"].get<std::string>();
    EXPECT_EQ(run_id[0], 's');
    EXPECT_EQ(run["source"], "step");
    EXPECT_EQ(run["status"], "ok");
    ASSERT_EQ(run["nodes"].size(), 1u);
    Json record = run["nodes"][0];
    EXPECT_TRUE(record["ms"].is_number_unsigned());
    record.erase("ms");
    EXPECT_EQ(dump_json(record),
              R"({"id":"b","type":"transform.set","title":"Collect","status":"ok","input":{"v":1},"vars":{"k":"kept"},)"
              R"("env":{"x":"from env"},"output":{"got":"from a","env":"from env","failed":"it broke","in":1}})");

    std::vector<Json> events = mirror->events();
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"running", "wf_graph_start", "wf_node_start", "wf_node_done",
                                                          "wf_graph_done", "running"}));
    EXPECT_EQ(dump_json(events[1]), R"({"type":"wf_graph_start","graphId":"g","runId":")" + run_id +
                                        R"(","source":"step","mode":"step","name":"Replayable","steps":[{"id":"b","type":"transform.set","title":"Collect"}]})");
    EXPECT_EQ(dump_json(events[2]), R"({"type":"wf_node_start","graphId":"g","nodeId":"b"})");
    events[3].erase("ms");
    EXPECT_EQ(dump_json(events[3]), R"({"type":"wf_node_done","graphId":"g","nodeId":"b","status":"ok",)"
                                    R"("preview":"{\"got\":\"from a\",\"env\":\"from env\",\"failed\":\"it broke\",\"in\":1}"})");
    EXPECT_EQ(dump_json(events[4]),
              R"({"type":"wf_graph_done","graphId":"g","runId":")" + run_id + R"(","mode":"step","status":"ok","message":""})");
    EXPECT_EQ(dump_json(events[5]), R"({"type":"running","value":false})");
    EXPECT_FALSE(agent_is_busy(*brain));
    // A replay leaves the graph's last run alone.
    EXPECT_FALSE(store->store_get("workflowGraphs")[0].contains("lastRun"));
}

TEST_F(StepReplay, LaterReplaysStillStartFromTheLastFullRun) {
    store_graphs(Json::array({parse(kReplayGraph)}));
    store_runs(Json::array({parse(kFullRun)}));
    replay("g", "b");
    replay("g", "b");
    // Even were a replay's record to differ, the third replay reads the full run.
    Json runs = runs_of("g");
    runs[0]["nodes"][0]["input"] = Json{{"v", "replayed"}};
    store_runs(runs);
    replay("g", "b");
    runs = runs_of("g");
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0]["nodes"][0]["output"]["in"], 1);
    EXPECT_EQ(runs[3]["id"], "r1");
}

TEST_F(StepReplay, AFailingUntitledNodeRecordsItsTypeAndTheError) {
    store_graphs(Json::array({parse(kReplayGraph)}));
    replay("g", "s");
    const Json run = runs_of("g")[0];
    EXPECT_EQ(run["status"], "error");
    EXPECT_EQ(run["message"], "flow.stop: E");
    EXPECT_EQ(run["nodes"][0]["status"], "error");
    EXPECT_EQ(run["nodes"][0]["error"], "E");
    EXPECT_FALSE(run["nodes"][0].contains("output"));
    // Its predecessor never ran: the input is an empty object.
    EXPECT_EQ(dump_json(run["nodes"][0]["input"]), "{}");
    const auto done = events_of({"wf_node_done", "wf_graph_done"});
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0]["preview"], "E");
    EXPECT_EQ(done[1]["message"], "flow.stop: E");
    EXPECT_FALSE(agent_is_busy(*brain));
}

TEST_F(StepReplay, ItCountsTowardTheRunsKeptPerGraph) {
    store_graphs(Json::array({parse(kReplayGraph)}));
    Json runs = Json::array();
    for (int i = 0; i < 25; ++i) {
        Json run = parse(kFullRun);
        run["id"] = "r" + std::to_string(i);
        runs.push_back(run);
    }
    store_runs(runs);
    replay("g", "b");
    runs = runs_of("g");
    ASSERT_EQ(runs.size(), 25u);
    EXPECT_EQ(runs[0]["source"], "step");
    EXPECT_EQ(runs[1]["id"], "r0");
    EXPECT_EQ(runs[24]["id"], "r23");
}

TEST_F(StepReplay, RefusalsGiveOnlyTheirNotice) {
    struct Case {
        const char* name;
        const char* runs;
        const char* graph;
        const char* node;
        bool busy;
        std::string want;
    };
    const std::string notice = R"([{"type":"info","level":"notice","text":")";
    const std::string cut_notice = notice + kStepCutText + "\"}]";
    const std::string cut_env = R"([{"nodes":[{"id":"b","status":"ok","input":1,"env":{"x":")" + cut_text(2000) + R"("}}]}])";
    for (const auto& c : std::initializer_list<Case>{
             {"a cut input", R"([{"nodes":[{"id":"b","status":"ok","input":"…","inputTruncated":true}]}])", "g", "b",
              false, cut_notice},
             {"a cut earlier output",
              R"([{"nodes":[{"id":"a","status":"ok","output":"…","outputTruncated":true},{"id":"b","status":"ok","input":1}]}])",
              "g", "b", false, cut_notice},
             {"a cut variable",
              cut_env.c_str(), "g", "b", false, cut_notice},
             {"a busy brain", "[]", "g", "b", true, R"([{"type":"info","text":"Busy — finishing the current task first."}])"},
             {"a step that is gone", "[]", "g", "zz", false, notice + "That step no longer exists.\"}]"},
             {"a number is not the step's text id", "[]", "g", "7", false, notice + "That step no longer exists.\"}]"},
             {"a graph that is gone", "[]", "nope", "b", false, notice + "That workflow no longer exists.\"}]"},
         }) {
        Json graph = parse(kReplayGraph);
        graph["nodes"].push_back(Json{{"id", 7}, {"type", "flow.noop"}});
        store_graphs(Json::array({graph}));
        store_runs(parse(c.runs));
        const Json before = store->store_get("workflowRuns");
        mirror->clear();
        if (c.busy) ASSERT_TRUE(try_begin_busy(*brain));
        replay(c.graph, c.node);
        EXPECT_EQ(dump_json(Json(mirror->events())), c.want) << c.name;
        EXPECT_EQ(dump_json(store->store_get("workflowRuns")), dump_json(before)) << c.name;
        EXPECT_EQ(agent_is_busy(*brain), c.busy) << c.name;
        if (c.busy) end_run(*brain);
    }
}

}  // namespace
}  // namespace velmora
