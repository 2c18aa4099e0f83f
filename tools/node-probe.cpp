// Runs one workflow node against a scope and prints the outcome as JSON.
//
//   node-probe NODE.json [SCOPE.json] [--store STORE.json] [--helper PATH]
//
// NODE.json holds one node as a graph stores it ({"id", "type", "params"}); SCOPE.json holds
// {"input", "vars", "nodes", "env", "item", "index"}, each optional. STORE.json holds values of
// the store's "local" area the node may read ("settings", "workflowCredentials", ...). The probe
// has no browser and no tools: the browser and tool nodes are answered that no tools are
// available. Prints {"ports", "output", "vars", "env"} or {"error"}; exits with 1 on an error.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "brain/brain.hpp"
#include "brain/rules/agents.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/ui_queue.hpp"
#include "platform/desktop/notifications.hpp"
#include "platform/net/http_client.hpp"
#include "platform/web/view_host.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "workflows/nodes/node_executor.hpp"
#include "workflows/nodes/script_client.hpp"
#include "probe_files.hpp"

namespace {

using namespace velmora;

struct Args {
    std::string node_path, scope_path, store_path;
    std::filesystem::path helper;
};

bool parse_args(int argc, char** argv, Args& out) {
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--store" && i + 1 < argc) out.store_path = argv[++i];
        else if (a == "--helper" && i + 1 < argc) out.helper = argv[++i];
        else if (a == "-h" || a == "--help") return false;
        else if (positional == 0) out.node_path = a, ++positional;
        else if (positional == 1) out.scope_path = a, ++positional;
        else return false;
    }
    return positional >= 1;
}

Json object_member(const Json& scope, const char* key) {
    const Json* v = json_member(scope, key);
    return v && v->is_object() ? *v : Json::object();
}

Task<Result<NodeOutcome>> probe(std::shared_ptr<Brain> brain, const Json* node, ExpressionScope* scope,
                                ScriptClient* scripts, const DesktopNotifier* notifier) {
    auto run = execute_node(brain, *node, *scope, load_agents_config(*brain->app.store), NodeServices{*scripts, notifier});
    co_return co_await std::move(run);
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parse_args(argc, argv, args)) {
        std::cerr << "usage: node-probe NODE.json [SCOPE.json] [--store STORE.json] [--helper PATH]\n";
        return 2;
    }
    auto node = read_probe_json(args.node_path);
    auto scope_value = args.scope_path.empty() ? Result<Json>(Json::object()) : read_probe_json(args.scope_path);
    auto stored = args.store_path.empty() ? Result<Json>(Json::object()) : read_probe_json(args.store_path);
    for (const auto* r : {&node, &scope_value, &stored}) {
        if (!*r) {
            std::cerr << r->error() << "\n";
            return 2;
        }
    }
    ExpressionScope scope;
    scope.input = json_member(*scope_value, "input") ? (*scope_value)["input"] : Json();
    scope.vars = object_member(*scope_value, "vars");
    scope.nodes = object_member(*scope_value, "nodes");
    scope.env = object_member(*scope_value, "env");
    scope.item = clone_opt_value(json_member(*scope_value, "item"));
    scope.index = clone_opt_value(json_member(*scope_value, "index"));

    Result<NodeOutcome> outcome = fail("The node did not run.");
    {
        Runtime runtime(2, 2);
        UiQueue ui;
        NoViews views;
        auto store = std::make_shared<Store>(runtime.executor(), StoreArea{}, StoreArea{});
        if (stored->is_object()) store->store_write_area("local", *stored);
        AppState app(std::filesystem::path(), store, ui, views);
        auto http = HttpClient::create();
        auto brain = std::make_shared<Brain>(app, runtime, BrainServices{}, http ? *http : nullptr);
        ChildRegistry children;
        ScriptClient scripts(runtime.executor(), children, probe_script_helper(args.helper));
        const DesktopNotifier notifier;
        auto done = asio::co_spawn(asio::make_strand(runtime.executor()),
                                   probe(brain, &*node, &scope, &scripts, &notifier), asio::use_future);
        try {
            outcome = done.get();
        } catch (const std::exception& e) {
            outcome = fail(std::string("The node failed unexpectedly: ") + e.what());
        }
        runtime.shutdown();
    }
    if (!outcome) {
        std::cout << dump_json(Json{{"error", outcome.error()}}, 2) << "\n";
        return 1;
    }
    Json ports = Json::array();
    for (const auto& p : outcome->ports) ports.push_back(p);
    std::cout << dump_json(Json{{"ports", ports}, {"output", outcome->output}, {"vars", scope.vars}, {"env", scope.env}}, 2)
              << "\n";
    return 0;
}
