// Runs one workflow graph through the real engine on a throw-away store and prints what the
// side panel would be told, one event a line, then the run record.
//
//   graph-run GRAPH.json [INPUT.json] [--source SOURCE] [--start NODE] [--store STORE.json] [--helper PATH]
//
// GRAPH.json holds one graph as "workflowGraphs" stores it. INPUT.json is the run's input ({}
// when not given). SOURCE is "manual" unless given ("manual" uses pinned data). STORE.json holds
// values of the store's "local" area the run may read: "settings", "workflowCredentials", and
// "workflowGraphs" with the graphs its sub-workflows call (the graph run is put first). Nothing
// is written anywhere; the probe has no browser and no tools, so those nodes are answered that
// no tools are available. Exits with 1 when the run did not end "ok".
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "brain/brain.hpp"
#include "cloud/cloud_state.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/ui_queue.hpp"
#include "platform/desktop/notifications.hpp"
#include "platform/net/http_client.hpp"
#include "platform/web/view_host.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "workflows/run/run_driver.hpp"
#include "workflows/run/run_loop.hpp"
#include "workflows/nodes/script_client.hpp"
#include "probe_files.hpp"

namespace {

using namespace velmora;

// Prints every brain event as one compact JSON line, in the order they are emitted.
class PrintedEvents : public CloudMirror {
public:
    void mirror_brain_event(Json event) override {
        std::lock_guard lock(mutex_);
        std::cout << dump_json(event) << "\n";
    }

private:
    std::mutex mutex_;
};

struct Args {
    std::string graph_path, input_path, store_path;
    std::string source = "manual";
    std::optional<std::string> start;
    std::filesystem::path helper;
};

bool parse_args(int argc, char** argv, Args& out) {
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--source" && i + 1 < argc) out.source = argv[++i];
        else if (a == "--start" && i + 1 < argc) out.start = argv[++i];
        else if (a == "--store" && i + 1 < argc) out.store_path = argv[++i];
        else if (a == "--helper" && i + 1 < argc) out.helper = argv[++i];
        else if (a == "-h" || a == "--help") return false;
        else if (positional == 0) out.graph_path = a, ++positional;
        else if (positional == 1) out.input_path = a, ++positional;
        else return false;
    }
    return positional >= 1;
}

Task<std::optional<Json>> run(std::shared_ptr<Brain> brain, const GraphRunServices* services, const Args* args,
                              Json graph, Json input) {
    auto run = run_graph(brain, *services, args->source, args->start, std::move(graph), std::move(input));
    co_return co_await std::move(run);
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parse_args(argc, argv, args)) {
        std::cerr << "usage: graph-run GRAPH.json [INPUT.json] [--source SOURCE] [--start NODE] [--store STORE.json] "
                     "[--helper PATH]\n";
        return 2;
    }
    auto graph = read_probe_json(args.graph_path);
    auto input = args.input_path.empty() ? Result<Json>(Json::object()) : read_probe_json(args.input_path);
    auto stored = args.store_path.empty() ? Result<Json>(Json::object()) : read_probe_json(args.store_path);
    for (const auto* r : {&graph, &input, &stored}) {
        if (!*r) {
            std::cerr << r->error() << "\n";
            return 2;
        }
    }
    Json local = stored->is_object() ? *stored : Json::object();
    Json graphs = Json::array({*graph});
    if (const Json* more = json_member(local, "workflowGraphs"); more && more->is_array())
        graphs.insert(graphs.end(), more->begin(), more->end());
    local["workflowGraphs"] = std::move(graphs);

    std::optional<Json> record;
    {
        Runtime runtime(2, 2);
        UiQueue ui;
        NoViews views;
        auto store = std::make_shared<Store>(runtime.executor(), StoreArea{}, StoreArea{});
        store->store_write_area("local", local);
        AppState app(std::filesystem::path(), store, ui, views);
        auto http = HttpClient::create();
        auto brain = std::make_shared<Brain>(app, runtime, BrainServices{}, http ? *http : nullptr);
        brain->cloud->cloud_mirror.with([](std::shared_ptr<CloudMirror>& m) { m = std::make_shared<PrintedEvents>(); });
        ChildRegistry children;
        ScriptClient scripts(runtime.executor(), children, probe_script_helper(args.helper));
        const DesktopNotifier notifier;
        const GraphRunServices services{scripts, &notifier};
        auto done = asio::co_spawn(asio::make_strand(runtime.executor()), run(brain, &services, &args, *graph, *input),
                                   asio::use_future);
        try {
            record = done.get();
        } catch (const std::exception& e) {
            std::cerr << "The run failed unexpectedly: " << e.what() << "\n";
        }
        brain->tasks.cancel_all();
        brain->tasks.wait_all(std::chrono::seconds(2));
        runtime.shutdown();
    }
    if (!record) {
        std::cerr << "The run did not start.\n";
        return 1;
    }
    std::cout << dump_json(*record, 2) << "\n";
    return (*record)["status"] == "ok" ? 0 : 1;
}
