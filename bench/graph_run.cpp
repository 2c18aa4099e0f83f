// A 1,000-node chain of flow.noop run through run_graph (its events to a counting sink, its store
// in a temporary folder with the store writer saving it) against a plain loop that calls the node
// executor on the same nodes; then the same with 100 run variables of 1 KB each, which every step
// record copies. Prints one line each:
//   graph_run <overhead> µs per node over the executor (ratio <run_graph / plain loop>; …; goal <= 50 µs per node)
// with how much of the run keeping its record takes. bench_graph_run <variables> runs one case.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "brain/brain.hpp"
#include "brain/rules/agents.hpp"
#include "cloud/cloud_state.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/ui_queue.hpp"
#include "platform/heap.hpp"
#include "platform/web/view_host.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "shell/store/store_file.hpp"
#include "workflows/nodes/node_executor.hpp"
#include "workflows/run/run_driver.hpp"
#include "workflows/run/run_loop.hpp"
#include "workflows/nodes/script_client.hpp"
#include "bench_support.hpp"

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kNodes = 1000;
constexpr int kRepeats = 9;

// Where the run's events go instead of a side panel: they are only counted.
class CountingSink : public CloudMirror {
public:
    void mirror_brain_event(Json) override { count.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<uint64_t> count{0};
};

// The chain of flow.noop nodes. With variables, a transform.set beside it sets them first, so the
// chain's own data stays small while every step record copies the variables.
Json chain_graph(int variables) {
    Json nodes = Json::array(), edges = Json::array();
    auto edge = [&](const Json& from, const Json& to) {
        edges.push_back(Json{{"id", "e" + std::to_string(edges.size())},
                             {"from", from},
                             {"fromPort", "out"},
                             {"to", to},
                             {"toPort", "in"}});
    };
    if (variables > 0) {
        Json assignments = Json::array();
        for (int v = 0; v < variables; ++v)
            assignments.push_back(Json{{"name", "v" + std::to_string(v)}, {"value", std::string(1024, 'a' + v % 26)}});
        nodes.push_back(Json{{"id", "start"}, {"type", "flow.noop"}, {"params", Json::object()}});
        nodes.push_back(Json{{"id", "set"}, {"type", "transform.set"}, {"params", {{"assignments", assignments}}}});
        edge("start", "set");
    }
    for (int i = 0; i < kNodes; ++i) {
        const std::string id = "n" + std::to_string(i);
        nodes.push_back(Json{{"id", id}, {"type", "flow.noop"}, {"params", Json::object()}});
        if (i > 0) edge("n" + std::to_string(i - 1), id);
        else if (variables > 0) edge("start", id);
    }
    return Json{{"id", "gbench"}, {"name", "Bench"}, {"nodes", nodes}, {"edges", edges}};
}

struct EngineTiming {
    double run_us = 0;
    // How long keeping the run's record alone takes (record_run of the same record into an
    // empty history), and its size.
    double record_us = 0;
    size_t record_bytes = 0;
};

Task<EngineTiming> time_engine(std::shared_ptr<Brain> brain, const GraphRunServices* services, Json graph) {
    EngineTiming timing;
    const auto t0 = Clock::now();
    auto run = run_graph(brain, *services, "schedule", std::nullopt, std::move(graph), Json::object());
    auto record = co_await std::move(run);
    timing.run_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (!record || (*record)["status"] != "ok") {
        std::printf("graph_run: the run did not end ok\n");
        co_return timing;
    }
    brain->app.store->store_write_area("local", Json{{"workflowRuns", Json::object()}});
    timing.record_bytes = dump_json(*record).size();
    const auto t1 = Clock::now();
    record_run(*brain, "gbench", std::move(*record));
    timing.record_us = std::chrono::duration<double, std::micro>(Clock::now() - t1).count();
    co_return timing;
}

Task<double> time_plain(std::shared_ptr<Brain> brain, const GraphRunServices* services, Json graph) {
    const AgentsConfig agents = load_agents_config(*brain->app.store);
    const NodeServices node_services{services->scripts, nullptr};
    ExpressionScope scope;
    scope.input = Json::object();
    const auto t0 = Clock::now();
    // The nodes in the order the engine runs them, each with the output of the one before it in
    // the chain (the transform.set's output goes nowhere).
    Json chain_input = Json::object();
    for (const Json& node : graph["nodes"]) {
        scope.input = chain_input;
        auto step = execute_node(brain, node, scope, agents, node_services);
        auto outcome = co_await std::move(step);
        if (outcome && node["id"] != "set") chain_input = std::move(outcome->output);
    }
    co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // The heap as the program has it: with glibc's defaults the engine's runs would also pay for
    // the pages of each large value faulted in afresh, which the program never does.
    set_program_heap_options();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // One case alone when its variable count is given (for a profiler).
    std::vector<int> cases{0, 100};
    if (argc > 1) cases = {std::atoi(argv[1])};
    const auto folder = bench::make_bench_folder();
    if (!folder) return 1;
    const fs::path dir = *folder;
    // The pages' events are posted to the UI thread, which is this one: it runs what was posted
    // between the timed runs, as the program's main loop would while they go on.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const auto run_ui = [context] { bench::run_ui(context); };
    {
        Runtime runtime(2, 2);
        UiQueue ui(context);
        NoViews views;
        OpenedStore opened = open_store(runtime.executor(), StoreOpenOptions{dir, std::nullopt, nullptr});
        AppState app(dir, opened.store, ui, views);
        auto brain = std::make_shared<Brain>(app, runtime);
        auto sink = std::make_shared<CountingSink>();
        brain->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& m) { m = sink; });
        ChildRegistry children;
        ScriptClient scripts(runtime.executor(), children);
        const GraphRunServices services{scripts};

        for (int variables : cases) {
            const Json graph = chain_graph(variables);
            opened.store->store_write_area("local", Json{{"workflowGraphs", Json::array({graph})}});
            std::vector<double> engine, plain, recording;
            size_t record_bytes = 0;
            for (int r = 0; r < kRepeats; ++r) {
                // One run's record in the history at a time: with 100 variables each record holds
                // 250 steps of 100 KB of variables, and 25 of them would measure the store, not
                // the engine.
                opened.store->store_write_area("local", Json{{"workflowRuns", Json::object()}});
                auto e = asio::co_spawn(asio::make_strand(runtime.executor()), time_engine(brain, &services, graph),
                                        asio::use_future);
                const EngineTiming timing = e.get();
                engine.push_back(timing.run_us);
                recording.push_back(timing.record_us);
                record_bytes = timing.record_bytes;
                run_ui();
                auto p = asio::co_spawn(asio::make_strand(runtime.executor()), time_plain(brain, &services, graph),
                                        asio::use_future);
                plain.push_back(p.get());
                run_ui();
            }
            const double e = median(engine), p = median(plain), r = median(recording);
            std::vector<double> overhead;  // per node, of each pair of runs taken in turn
            for (size_t i = 0; i < engine.size(); ++i) overhead.push_back((engine[i] - plain[i]) / kNodes);
            bench::print_row(variables ? "graph_run: µs per node over the executor, 100 variables of 1 KB"
                                       : "graph_run: µs per node over the executor, flow.noop",
                             overhead, variables ? "<= 60" : "<= 20");
            std::printf(
                "graph_run %.1f µs per node over the executor (ratio %.2f; %d flow.noop nodes%s, run_graph %.1f ms, "
                "plain loop %.1f ms, of the run %.1f ms keeping its %.0f KB record; goal <= 50 µs per node)\n",
                (e - p) / kNodes, e / p, kNodes, variables ? ", 100 run variables of 1 KB" : "", e / 1000, p / 1000,
                r / 1000, static_cast<double>(record_bytes) / 1024.0);
        }
        brain->tasks.cancel_all();
        brain->tasks.wait_all(std::chrono::seconds(2));
        runtime.shutdown();
        opened.writer->stop();
        run_ui();
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
