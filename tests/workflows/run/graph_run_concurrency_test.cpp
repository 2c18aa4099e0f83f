// Runs stamping their graph's lastRun while a page keeps saving the graph list: no save of the
// page is ever written over.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/graph_run_fixture.hpp"

namespace velmora {
namespace {

class GraphRunConcurrency : public testing::GraphRunFixture {};

TEST_F(GraphRunConcurrency, APagesSavesDuringRunsSurviveTheLastRunStamps) {
    store_graphs(parse(R"([{"id":"run","name":"Runs","nodes":[{"id":"t","type":"trigger.manual"},{"id":"a","type":"flow.noop"},
        {"id":"b","type":"flow.noop"}],"edges":[{"from":"t","to":"a"},{"from":"a","to":"b"}]},
        {"id":"edited","name":"Edited","edits":[]}])"));
    std::atomic<bool> runs_done{false};
    int saved = 0;
    // The canvas saves another graph of the list again and again, each save built on what the
    // store holds, as the page's read and write would be if nothing came between them.
    std::thread page([&] {
        while (!runs_done.load() || saved < 50) {
            ++saved;
            store->store_update("local", "workflowGraphs", [&](std::optional<Json> current) -> std::optional<Json> {
                Json graphs = current.value_or(Json::array());
                for (Json& graph : graphs)
                    if (graph["id"] == "edited") graph["edits"].push_back(saved);
                return graphs;
            });
        }
    });
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(run_stored(0));
    runs_done = true;
    page.join();
    const Json graphs = store->store_get("workflowGraphs");
    EXPECT_EQ(graphs[0]["lastRun"]["status"], "ok");
    const Json& edits = graphs[1]["edits"];
    ASSERT_EQ(edits.size(), static_cast<size_t>(saved));
    for (int i = 0; i < saved; ++i) EXPECT_EQ(edits[i], i + 1);
    EXPECT_EQ(runs_of("run").size(), 25u);
}

}  // namespace
}  // namespace velmora
