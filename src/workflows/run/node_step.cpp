#include "workflows/run/node_step.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "brain/brain.hpp"
#include "brain/events.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "workflows/graphs/graph_format.hpp"
#include "workflows/graphs/graph_store.hpp"
#include "workflows/graphs/graph_tools.hpp"
#include "workflows/nodes/node_table.hpp"
#include "workflows/nodes/node_values.hpp"
#include "workflows/nodes/templating.hpp"

namespace velmora {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A parameter that is given: present, not null and not the empty text.
const Json* given_param(const Json& params, std::string_view key) {
    const Json* v = json_member(params, key);
    if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) return nullptr;
    return v;
}

// A finite number of the value, clamped and cut to a whole number; `fallback` otherwise.
double whole_in(const Json* value, double low, double high, double fallback) {
    if (!value) return fallback;
    const std::optional<double> n = value_as_number(*value);
    if (!n || !std::isfinite(*n)) return fallback;
    return std::trunc(std::clamp(*n, low, high));
}

// Puts the scope's loop item and index back, and takes the loop off the context's list, however
// the step ends.
class LoopGuard {
public:
    LoopGuard(GraphRunContext& context, RunScope& scope, std::string key)
        : context_(context), scope_(scope), key_(std::move(key)), item_(scope.item), index_(scope.index) {
        context_.active_loops.insert(key_);
    }
    ~LoopGuard() {
        context_.active_loops.erase(key_);
        scope_.item = std::move(item_);
        scope_.index = std::move(index_);
    }
    LoopGuard(const LoopGuard&) = delete;
    LoopGuard& operator=(const LoopGuard&) = delete;

private:
    GraphRunContext& context_;
    RunScope& scope_;
    std::string key_;
    std::optional<Json> item_, index_;
};

Task<StepResult> run_for_each(GraphRun& run, GraphRunContext& context, const Json& node, RunScope& scope,
                              uint32_t depth) {
    if (depth > kMaxLoopDepth) co_return fail("Loops are nested too deeply.");
    const Json params = co_await render_template(json_member_or_null(node, "params"), scope, run.services.scripts);
    const Json* items = given_param(params, "items");
    std::vector<Json> list = as_items(items ? *items : scope.input);
    const bool truncated = list.size() > kMaxLoopItems;
    if (truncated) list.resize(kMaxLoopItems);
    const size_t batch = static_cast<size_t>(whole_in(json_member(params, "batchSize"), 1, 1000, 1));
    const size_t total = (list.size() + batch - 1) / batch;
    const std::string key = value_display(json_member(node, "id"));
    const std::vector<Json> targets = loop_port_targets(outgoing_edges(context, key));

    Json results = Json::array();
    {
        LoopGuard guard(context, scope, key);
        for (size_t i = 0; i < total; ++i) {
            if (run.state.finished || stop_requested(*run.brain)) break;
            const size_t first = i * batch, end = std::min(list.size(), first + batch);
            Json item = batch == 1 ? list[first] : Json(std::vector<Json>(list.begin() + first, list.begin() + end));
            scope.item = item;
            scope.index = Json(static_cast<uint64_t>(i));
            emit_brain_event(*run.brain, Json{{"type", "wf_loop"},
                                              {"graphId", context.graph_id},
                                              {"nodeId", json_member_or_null(node, "id")},
                                              {"index", i},
                                              {"total", total}});
            std::deque<RunQueueItem> queue;
            for (const Json& target : targets) queue.push_back(RunQueueItem{target, item, false});
            auto loop = make_run_loop(std::move(queue), run, context, scope, depth + 1);
            std::optional<Json> result = co_await std::move(loop);
            results.push_back(result ? std::move(*result) : Json());
        }
    }
    Json output{{"items", results}, {"count", results.size()}};
    if (truncated) output["truncated"] = true;
    if (run.state.finished) co_return NodeOutcome{{}, std::move(output)};
    co_return NodeOutcome{{"done"}, std::move(output)};
}

Task<StepResult> run_subworkflow(GraphRun& run, const Json& node, RunScope& scope, uint32_t depth) {
    if (depth > kMaxLoopDepth) co_return fail("Sub-workflows are nested too deeply.");
    const Json params = co_await render_template(json_member_or_null(node, "params"), scope, run.services.scripts);
    const Json graphs = load_workflow_graphs(*run.brain->app.store);
    const Json query{{"id", json_member_or_null(params, "graphId")}, {"name", json_member_or_null(params, "name")}};
    const Json* graph = find_workflow_graph(graphs, query);
    if (!graph) co_return fail("Sub-workflow not found — pick one in this step.");
    GraphRunContext child = build_run_context(*graph);
    const Json* given_input = given_param(params, "input");
    RunScope child_scope;
    child_scope.env = scope.env;
    child_scope.input = given_input ? *given_input : scope.input;
    std::deque<RunQueueItem> queue;
    for (Json& id : seed_run_queue(child, std::nullopt))
        queue.push_back(RunQueueItem{std::move(id), child_scope.input, false});
    auto loop = make_run_loop(std::move(queue), run, child, child_scope, depth + 1);
    std::optional<Json> result = co_await std::move(loop);
    GraphRunState& state = run.state;
    if (state.finished && state.status == "error") {
        // The child's failure becomes this node's, which its own error settings then decide.
        std::string message = std::exchange(state.message, std::string());
        state.status = "ok";
        state.finished = false;
        co_return fail(std::move(message));
    }
    co_return NodeOutcome{{"out"}, result ? std::move(*result) : Json()};
}

Task<StepResult> pinned_step(Json pinned) { co_return NodeOutcome{{"out"}, std::move(pinned)}; }

NodeServices node_services(const GraphRun& run) {
    return NodeServices{run.services.scripts, run.services.notifier, run.services.wait_poll};
}

Task<StepResult> run_with_retries(GraphRun& run, const Json& node, RunScope& scope, RetryPolicy policy) {
    const NodeServices services = node_services(run);
    for (uint32_t attempt = 0;;) {
        auto execute = execute_node(run.brain, node, scope, run.agents, services);
        StepResult result = co_await std::move(execute);
        if (result) co_return result;
        if (attempt >= policy.attempts || stop_requested(*run.brain)) co_return result;
        ++attempt;
        emit_brain_event(*run.brain, Json{{"type", "wf_node_retry"},
                                          {"nodeId", json_member_or_null(node, "id")},
                                          {"attempt", attempt},
                                          {"of", policy.attempts},
                                          {"error", result.error()}});
        // A Stop during the pause ends it, and a stopped run makes no further attempt.
        const std::shared_ptr<StopSignal> cancel = run_cancel(*run.brain);
        auto pause = run.services.retry_wait(policy.wait);
        if (cancel) co_await (std::move(pause) || cancel->wait());
        else co_await std::move(pause);
        if (stop_requested(*run.brain)) co_return result;
    }
}

}  // namespace

RetryPolicy read_retry_policy(const Json& node) {
    RetryPolicy policy;
    const Json& retry = json_member_or_null(node, "retry");
    if (!retry.is_object()) return policy;
    policy.attempts = static_cast<uint32_t>(whole_in(json_member(retry, "attempts"), 0, 10, 0));
    policy.wait =
        std::chrono::milliseconds(static_cast<int64_t>(whole_in(json_member(retry, "waitMs"), 0, 60000, 1000)));
    return policy;
}

// Not a coroutine itself: it picks the task the step is and hands it back, so an ordinary node
// costs the loop one coroutine, the executor's. The task reads its arguments when awaited, and
// the caller awaits it at once, while they all still live.
Task<StepResult> run_node_step(GraphRun& run, GraphRunContext& context, const Json& node, RunScope& scope,
                               uint32_t depth) {
    if (const Json& pinned = json_member_or_null(node, "pinData"); run.state.manual_run && !pinned.is_null())
        return pinned_step(pinned);
    const std::string type = value_to_string_or_empty(json_member_or_null(node, "type"));
    switch (node_type_row(type).engine_step) {
    case EngineStep::subworkflow: return run_subworkflow(run, node, scope, depth);
    case EngineStep::for_each: return run_for_each(run, context, node, scope, depth);
    case EngineStep::none: break;
    }
    const RetryPolicy policy = read_retry_policy(node);
    // Without retries the step is the executor's task alone.
    if (policy.attempts == 0) return execute_node(run.brain, node, scope, run.agents, node_services(run));
    return run_with_retries(run, node, scope, policy);
}

}  // namespace velmora
