// run_graph's side of a run: the busy flag, the events, the run records and the graph's last
// run, error triggers, cancellation, run_workflow_by_id.
#include <future>
#include <initializer_list>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "support/graph_run_fixture.hpp"
#include "workflows/run/error_triggers.hpp"

namespace velmora {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::GraphRunFixture;

std::vector<std::string> types_of(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(json_string_member(e, "type").value_or("?"));
    return out;
}

class RunDriver : public GraphRunFixture {
protected:
    static constexpr const char* kOk = R"({"id":"ok","name":"Fine","nodes":[{"id":"t","type":"trigger.manual"},
        {"id":"a","type":"flow.noop","title":"Pass"},{"id":"n","type":"note"}],"edges":[{"from":"t","to":"a"}]})";
    static constexpr const char* kFails = R"({"id":"bad","name":"Broken","nodes":[{"id":"t","type":"trigger.manual"},
        {"id":"f","type":"flow.stop","params":{"error":true,"message":"boom"}}],"edges":[{"from":"t","to":"f"}]})";
};

TEST_F(RunDriver, ABusyBrainGivesOnlyTheBusyNotice) {
    store_graphs(Json::array({parse(kOk)}));
    ASSERT_TRUE(try_begin_busy(*brain));
    EXPECT_FALSE(run_stored(0));
    EXPECT_EQ(dump_json(Json(mirror->events())), R"([{"type":"info","text":"Busy — finishing the current task first."}])");
    EXPECT_TRUE(store->store_get("workflowRuns").is_null());
    EXPECT_FALSE(store->store_get("workflowGraphs")[0].contains("lastRun"));
    end_run(*brain);
}

TEST_F(RunDriver, ARunAnnouncesItselfRecordsItAndStampsTheGraph) {
    store_graphs(Json::array({parse(kOk)}));
    const Json record = run_stored(0, "webhook", Json{{"q", 1}}).value();
    EXPECT_EQ(types_of(mirror->events()), (std::vector<std::string>{"running", "wf_graph_start", "wf_node_start", "wf_node_done",
                                                                     "wf_node_start", "wf_node_done", "wf_graph_done", "running"}));
    const auto events = mirror->events();
    EXPECT_EQ(dump_json(events[0]), R"({"type":"running","value":true})");
    const std::string run_id = record["id"].get<std::string>();
    EXPECT_EQ(run_id[0], 'r');
    EXPECT_EQ(dump_json(events[1]), R"({"type":"wf_graph_start","graphId":"ok","runId":")" + run_id +
                                        R"(","source":"webhook","name":"Fine","steps":[{"id":"a","type":"flow.noop","title":"Pass"}]})");
    EXPECT_EQ(dump_json(events[6]),
              R"({"type":"wf_graph_done","graphId":"ok","runId":")" + run_id + R"(","status":"ok","message":""})");
    EXPECT_EQ(dump_json(events[7]), R"({"type":"running","value":false})");
    // The record, in its member order, first in the graph's history.
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "source", "status", "message", "startedAt", "finishedAt", "nodes"}));
    EXPECT_EQ(dump_json(runs_of("ok")), dump_json(Json::array({record})));
    const Json step = record["nodes"][1];
    EXPECT_EQ(dump_json(step).substr(0, dump_json(step).find("\"ms\"")), R"({"id":"a","type":"flow.noop","title":"Pass","status":"ok",)");
    EXPECT_EQ(dump_json(step).substr(dump_json(step).find("\"input\"")), R"("input":{"q":1},"vars":{},"env":{},"output":{"q":1}})");
    const Json last = store->store_get("workflowGraphs")[0]["lastRun"];
    std::vector<std::string> last_keys;
    for (auto it = last.begin(); it != last.end(); ++it) last_keys.push_back(it.key());
    EXPECT_EQ(last_keys, (std::vector<std::string>{"at", "status", "message", "source"}));
    EXPECT_EQ(last["source"], "webhook");
    EXPECT_FALSE(agent_is_busy(*brain));
}

TEST_F(RunDriver, AGraphWithoutANameIsUntitledAndOneNoLongerStoredLeavesNoRecord) {
    store_graphs(Json::array({parse(kOk)}));
    const Json graph = parse(R"({"id":"gone","nodes":[{"id":"a","type":"flow.noop"}]})");
    const Json record = run_task(run_graph(brain, engine, "manual", std::nullopt, graph, Json::object())).value();
    EXPECT_EQ(record["status"], "ok");
    EXPECT_EQ(mirror->of_type("wf_graph_start").at(0)["name"], "Untitled");
    EXPECT_EQ(dump_json(store->store_get("workflowRuns")), "{}");
    EXPECT_FALSE(store->store_get("workflowGraphs")[0].contains("lastRun"));
}

TEST_F(RunDriver, TheHistoryKeepsTheTwentyFiveNewestAndDropsGraphsThatAreGone) {
    store_graphs(Json::array({parse(kOk)}));
    write_local({{"workflowRuns", parse(R"({"deleted":[{"id":"r1"}],"ok":[]})")}});
    for (int i = 0; i < 26; ++i) run_stored(0, "manual", Json{{"n", i}});
    const Json runs = runs_of("ok");
    ASSERT_EQ(runs.size(), 25u);
    for (size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k]["nodes"][0]["input"]["n"], 25 - static_cast<int>(k));
    EXPECT_FALSE(store->store_get("workflowRuns").contains("deleted"));
}

TEST_F(RunDriver, RecordRunLeavesAHistoryThatIsNoListAlone) {
    store_graphs(parse(R"([{"id":"a"},{"id":7},{"name":"no id"}])"));
    write_local({{"workflowRuns", parse(R"({"a":"odd","x":[1],"7":[]})")}});
    record_run(*brain, "a", Json{{"id", "r1"}});
    record_run(*brain, "7", Json{{"id", "r2"}});
    record_run(*brain, "undefined", Json{{"id", "r3"}});
    record_run(*brain, "zz", Json{{"id", "r4"}});
    EXPECT_EQ(dump_json(store->store_get("workflowRuns")), R"({"a":"odd","7":[{"id":"r2"}],"undefined":[{"id":"r3"}]})");
}

TEST_F(RunDriver, AFailedRunStartsItsWatchersAfterReleasingTheBrain) {
    store_graphs(parse(std::string("[") + kFails + R"(,
        {"id":"any","name":"Any","nodes":[{"id":"e","type":"trigger.error"},{"id":"f","type":"flow.stop","params":{"error":true,"message":"again"}}],
         "edges":[{"from":"e","to":"f"}]},
        {"id":"named","name":"Named","nodes":[{"id":"m","type":"trigger.manual"},{"id":"e1","type":"trigger.error","params":{"workflowId":"bad "}},
            {"id":"e2","type":"trigger.error","params":{"workflowId":"  "}},{"id":"e3","type":"trigger.error"}]},
        {"id":"off","name":"Off","disabled":true,"nodes":[{"id":"e","type":"trigger.error"}]}])"));
    const Json record = run_stored(0).value();
    EXPECT_EQ(record["message"], "flow.stop: boom");
    // The failed run's end, then one run per watcher, each from its trigger.error node.
    const auto events = events_of({"running", "wf_graph_start", "wf_graph_done"});
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"running", "wf_graph_start", "wf_graph_done", "running", "running",
                                                           "wf_graph_start", "wf_graph_done", "running", "running",
                                                           "wf_graph_start", "wf_graph_done", "running"}));
    EXPECT_EQ(events[5]["graphId"], "any");
    EXPECT_EQ(events[5]["source"], "error");
    EXPECT_EQ(events[9]["graphId"], "named");
    const Json any = runs_of("any").at(0);
    EXPECT_EQ(any["source"], "error");
    EXPECT_EQ(dump_json(any["nodes"][0]["input"]),
              R"({"workflow":{"id":"bad","name":"Broken"},"error":{"message":"flow.stop: boom"},"runId":")" +
                  record["id"].get<std::string>() + R"("})");
    // Its own failure, source "error", starts nothing more; "named" ran from e2, its first match.
    EXPECT_EQ(runs_of("any").size(), 1u);
    EXPECT_EQ(runs_of("named").at(0)["nodes"][0]["id"], "e2");
    EXPECT_TRUE(runs_of("off").empty());
    EXPECT_EQ(runs_of("bad").size(), 1u);
}

TEST_F(RunDriver, ErrorTriggersMatchByTheFailedIdsText) {
    const Json graphs = parse(R"([
        {"id":"self","nodes":[{"id":"e","type":"trigger.error"}]},
        {"id":"exact","nodes":[{"id":"x","type":"trigger.error","params":{"workflowId":"self "}},{"id":"y","type":"trigger.error","params":{"workflowId":"self"}}]},
        {"id":"typed","nodes":[{"id":"z","type":["trigger.error"]}]},
        {"id":"none","nodes":[]},
        {"nodes":[{"id":1,"type":"trigger.error"}]}])");
    std::vector<std::string> got;
    for (const auto& m : find_error_triggers(graphs, graphs[0], "self")) got.push_back(m.graph_id + "/" + m.node_id);
    EXPECT_EQ(got, (std::vector<std::string>{"exact/y", "undefined/1"}));
}

TEST_F(RunDriver, ADisabledErrorTriggerNodeStillWatchesButADisabledGraphDoesNot) {
    const Json graphs = parse(R"([
        {"id":"bad","nodes":[]},
        {"id":"node-off","nodes":[{"id":"e","type":"trigger.error","disabled":true}]},
        {"id":"graph-off","disabled":true,"nodes":[{"id":"e","type":"trigger.error"}]}])");
    std::vector<std::string> got;
    for (const auto& m : find_error_triggers(graphs, graphs[0], "bad")) got.push_back(m.graph_id + "/" + m.node_id);
    EXPECT_EQ(got, (std::vector<std::string>{"node-off/e"}));
}

TEST_F(RunDriver, AStoppedOrErrorSourcedRunStartsNoWatcher) {
    store_graphs(parse(std::string("[") + kFails + R"(,{"id":"any","name":"Any","nodes":[{"id":"e","type":"trigger.error"}]}])"));
    run_stored(0, "error");
    EXPECT_TRUE(runs_of("any").empty());
}

TEST_F(RunDriver, RunByIdRunsTheStoredGraphWithAnEmptyInputOrSaysItIsGone) {
    store_graphs(parse(R"([{"id":5,"name":"Number"},{"id":"g1","name":"One","nodes":[{"id":"t","type":"trigger.manual"},
        {"id":"s","type":"trigger.schedule"},{"id":"a","type":"flow.noop"}],"edges":[{"from":"s","to":"a"}]}])"));
    run_task(run_workflow_by_id(brain, engine, "5", "manual"));
    EXPECT_EQ(dump_json(mirror->events()), R"([{"type":"info","level":"notice","text":"That workflow no longer exists."}])");
    run_task(run_workflow_by_id(brain, engine, "g1", "schedule", std::string("s")));
    const Json run = runs_of("g1").at(0);
    EXPECT_EQ(run["source"], "schedule");
    EXPECT_EQ(run["nodes"][0]["id"], "s");
    EXPECT_EQ(dump_json(run["nodes"][0]["input"]), "{}");
}

Task<void> until_fired(Task<std::optional<Json>> run, std::shared_ptr<StopSignal> stop) {
    co_await (std::move(run) || stop->wait());
}

TEST_F(RunDriver, ACancelledRunIsRecordedStoppedAndFreesTheBrain) {
    // The real timer, so the run is waiting on it when its task goes.
    GraphRunServices timed{scripts, nullptr, std::chrono::milliseconds(200)};
    store_graphs(parse(R"([{"id":"g","name":"Slow","nodes":[{"id":"t","type":"trigger.manual"},
        {"id":"f","type":"flow.stop","params":{"error":true,"message":"boom"},"retry":{"attempts":1,"waitMs":60000}}],
        "edges":[{"from":"t","to":"f"}]},{"id":"any","name":"Any","nodes":[{"id":"e","type":"trigger.error"}]}])"));
    auto stop = std::make_shared<StopSignal>(runtime.executor());
    const Json graph = store->store_get("workflowGraphs")[0];
    auto done = asio::co_spawn(asio::make_strand(runtime.executor()),
                               until_fired(run_graph(brain, timed, "schedule", std::nullopt, graph, Json::object()), stop),
                               asio::use_future);
    ASSERT_TRUE(wait_for_event("wf_node_retry", "nodeId", "f"));
    stop->fire();
    done.get();
    EXPECT_FALSE(agent_is_busy(*brain));
    const Json run = runs_of("g").at(0);
    EXPECT_EQ(run["status"], "stopped");
    EXPECT_EQ(run["message"], "Stopped before it finished.");
    EXPECT_EQ(run["nodes"][0]["id"], "t");
    const Json last = store->store_get("workflowGraphs")[0]["lastRun"];
    EXPECT_EQ(last["status"], "stopped");
    EXPECT_EQ(last["message"], "Stopped before it finished.");
    const auto ends = events_of({"wf_graph_done", "running"});
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[1]["status"], "stopped");
    EXPECT_EQ(dump_json(ends[2]), R"({"type":"running","value":false})");
    EXPECT_TRUE(runs_of("any").empty());
}

// The pause before a retry can last a minute: a Stop ends it at once, and the node is not tried
// again after it.
TEST_F(RunDriver, AStopDuringARetryPauseEndsTheRunWithNoFurtherAttempt) {
    GraphRunServices timed{scripts, nullptr, std::chrono::milliseconds(200)};  // the real timer
    store_graphs(parse(R"([{"id":"g","name":"Retries","nodes":[{"id":"t","type":"trigger.manual"},
        {"id":"f","type":"flow.stop","params":{"error":true,"message":"boom"},"retry":{"attempts":3,"waitMs":60000}}],
        "edges":[{"from":"t","to":"f"}]}])"));
    const Json graph = store->store_get("workflowGraphs")[0];
    auto done = asio::co_spawn(asio::make_strand(runtime.executor()),
                               run_graph(brain, timed, "manual", std::nullopt, graph, Json::object()), asio::use_future);
    ASSERT_TRUE(wait_for_event("wf_node_retry", "nodeId", "f"));
    request_stop(*brain);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto record = done.get();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["status"], "stopped");
    EXPECT_EQ((*record)["message"], "Stopped by the user.");
    EXPECT_EQ(events_of({"wf_node_retry"}).size(), 1u);
    EXPECT_FALSE(agent_is_busy(*brain));
}

TEST_F(RunDriver, ACallerThatHoldsTheBrainHandsItToTheRun) {
    store_graphs(Json::array({parse(kOk)}));
    ASSERT_TRUE(try_begin_busy(*brain));
    const Json graph = store->store_get("workflowGraphs")[0];
    const auto record = run_task(run_graph(brain, engine, "webhook", std::nullopt, graph, Json::object(), BusyFlag::held));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["status"], "ok");
    EXPECT_FALSE(agent_is_busy(*brain));
}

}  // namespace
}  // namespace velmora
