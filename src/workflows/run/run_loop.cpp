#include "workflows/run/run_loop.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "brain/brain.hpp"
#include "brain/events.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"
#include "workflows/graphs/graph_format.hpp"
#include "workflows/nodes/node_table.hpp"
#include "workflows/nodes/node_values.hpp"
#include "workflows/run/node_step.hpp"
#include "workflows/run/step_records.hpp"

namespace velmora {

namespace {

constexpr std::string_view kTooManyExecutionsText = "Too many node executions (possible loop).";

// The inputs that reached each flow.merge node and were not joined yet, in the order the
// nodes first got one: among equally full merges the earliest goes first when the queue drains.
class WaitingMerges {
public:
    std::vector<Json>& inputs_for(const std::string& key) {
        for (auto& [k, inputs] : entries_)
            if (k == key) return inputs;
        return entries_.emplace_back(key, std::vector<Json>()).second;
    }

    std::vector<Json> take(const std::string& key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->first == key) {
                std::vector<Json> inputs = std::move(it->second);
                entries_.erase(it);
                return inputs;
            }
        return {};
    }

    std::optional<std::pair<std::string, std::vector<Json>>> take_fullest() {
        if (entries_.empty()) return std::nullopt;
        auto fullest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.size() > fullest->second.size()) fullest = it;
        auto entry = std::move(*fullest);
        entries_.erase(fullest);
        return entry;
    }

private:
    std::vector<std::pair<std::string, std::vector<Json>>> entries_;
};

Json node_done(const GraphRunContext& context, const Json& node_id, std::string_view status, std::string preview) {
    return Json{{"type", "wf_node_done"},
                {"graphId", context.graph_id},
                {"nodeId", node_id},
                {"status", status},
                {"preview", std::move(preview)}};
}

template <class Follow>
void send_along(std::deque<RunQueueItem>& queue, const Json& edges, const Json& input, Follow&& follow) {
    for (const Json& edge : edges)
        if (follow(edge)) queue.push_back(RunQueueItem{json_member_or_null(edge, "to"), input, false});
}

bool fired(const std::vector<std::string>& ports, const std::string& port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

}  // namespace

Task<void> wait_on_timer(std::chrono::milliseconds wait) { co_await sleep_for(wait); }

const Json& outgoing_edges(const GraphRunContext& context, const std::string& key) {
    static const Json none = Json::array();
    auto found = context.edges_by_source.find(key);
    return found == context.edges_by_source.end() ? none : found->second;
}

std::string edge_from_port(const Json& edge) {
    const Json& port = json_member_or_null(edge, "fromPort");
    return is_truthy(port) ? js_string_or_undefined(port) : std::string("out");
}

Json merge_inputs(const Json& node, const std::vector<Json>& inputs) {
    const std::string mode = value_to_string_or_empty(json_member_or_null(json_member_or_null(node, "params"), "mode"));
    if (mode == "chooseBranch") {
        for (const Json& input : inputs)
            if (!input.is_null()) return input;
        return Json();
    }
    if (mode == "combine") {
        Json out = Json::object();
        for (const Json& input : inputs)
            if (input.is_object())
                for (auto it = input.begin(); it != input.end(); ++it) out[it.key()] = it.value();
        return out;
    }
    Json out = Json::array();
    for (const Json& input : inputs) {
        if (input.is_null()) continue;
        if (input.is_array()) out.insert(out.end(), input.begin(), input.end());
        else out.push_back(input);
    }
    return out;
}

CutValue cut_output_text(const Json& value, size_t limit) {
    std::string dumped;
    std::string_view text;
    if (value.is_string()) text = value.get_ref<const std::string&>();
    else text = dumped = dump_json(value);
    // No more bytes than the limit means no more characters: most values need no count.
    if (text.size() <= limit || utf8_length(text) <= limit) return CutValue{value, false};
    return CutValue{Json(std::string(utf8_prefix(text, limit)) + "… [truncated]"), true};
}

std::string node_output_preview(const Json& value) {
    std::string text = value.is_string() ? value.get<std::string>() : dump_json(value);
    if (utf8_length(text) <= kPreviewChars) return text;
    return std::string(utf8_prefix(text, kPreviewChars)) + "…";
}

void push_step_record(GraphRunState& state, Json record) {
    if (state.records.size() >= kMaxStepRecords) ++state.dropped;
    else state.records.push_back(std::move(record));
}

Task<std::optional<Json>> make_run_loop(std::deque<RunQueueItem> queue, GraphRun& run, GraphRunContext& context,
                                        RunScope& scope, uint32_t depth) {
    GraphRunState& state = run.state;
    Brain& brain = *run.brain;
    std::unordered_set<std::string> visited;
    WaitingMerges waiting;
    std::optional<Json> last_output;
    for (;;) {
        if (queue.empty()) {
            // A merge whose other branches never came still runs, with what did arrive.
            auto fullest = waiting.take_fullest();
            if (!fullest) break;
            if (auto at = context.node_index.find(fullest->first); at != context.node_index.end()) {
                const Json& node = context.nodes[at->second];
                queue.push_back(
                    RunQueueItem{json_member_or_null(node, "id"), merge_inputs(node, fullest->second), true});
            }
            continue;
        }
        RunQueueItem item = std::move(queue.front());
        queue.pop_front();
        if (state.finished) break;
        if (stop_requested(brain)) {
            state.status = "stopped";
            state.message = "Stopped by the user.";
            state.finished = true;
            break;
        }
        const std::string key = value_display(item.node);
        if (visited.count(key) || context.active_loops.count(key)) continue;
        const auto at = context.node_index.find(key);
        if (at == context.node_index.end()) continue;
        const Json& node = context.nodes[at->second];
        const NodeTypeRow& row = node_type_row(value_to_string_or_empty(json_member_or_null(node, "type")));
        if (row.outside_flow) continue;
        if (row.joins_branches && !item.merged) {
            const auto count = context.incoming_count.find(key);
            const uint64_t needed = std::max<uint64_t>(1, count == context.incoming_count.end() ? 0 : count->second);
            std::vector<Json>& inputs = waiting.inputs_for(key);
            inputs.push_back(std::move(item.input));
            if (inputs.size() < needed) continue;
            item.input = merge_inputs(node, waiting.take(key));
        }
        visited.insert(key);
        const Json& edges = outgoing_edges(context, key);
        if (is_truthy(json_member_or_null(node, "disabled"))) {
            send_along(queue, edges, item.input, [](const Json&) { return true; });
            continue;
        }
        if (++state.executions > kMaxNodeExecutions) {
            state.status = "error";
            state.message = kTooManyExecutionsText;
            state.finished = true;
            emit_brain_event(brain, node_done(context, item.node, "error", std::string(kTooManyExecutionsText)));
            break;
        }

        scope.input = std::move(item.input);
        // A record the run has no room for is never built: the list only grows.
        std::optional<StepRecordStart> start;
        if (state.records.size() < kMaxStepRecords) start = record_start(scope.input, scope.vars, scope.env);
        emit_brain_event(brain, Json{{"type", "wf_node_start"}, {"graphId", context.graph_id}, {"nodeId", item.node}});
        const auto began = std::chrono::steady_clock::now();
        auto step = run_node_step(run, context, node, scope, depth);
        StepResult result = co_await std::move(step);
        const uint64_t ms = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
        if (!scope.nodes.is_object()) scope.nodes = Json::object();
        const std::string id_text = js_string_or_undefined(json_member(node, "id"));

        if (!result) {
            const std::string& message = result.error();
            Json done = node_done(context, item.node, "error", message);
            done["ms"] = ms;
            emit_brain_event(brain, std::move(done));
            if (start) {
                Json record = new_step_record(node, "error", ms, std::move(*start));
                record["error"] = message;
                push_step_record(state, std::move(record));
            } else {
                ++state.dropped;
            }
            const Json failure{{"error", message}};
            scope.nodes[id_text] = failure;
            // A node that failed because the user stopped the run (a wait cut short) must not
            // make the run an error, which would also start the error triggers.
            if (stop_requested(brain)) {
                state.status = "stopped";
                state.message = "Stopped by the user.";
                state.finished = true;
                break;
            }
            std::string on_error = value_to_string_or_empty(json_member_or_null(node, "onError"));
            if (on_error != "errorPort" && on_error != "continueErrorOutput" && on_error != "continue" &&
                on_error != "continueRegularOutput" && on_error != "stop" && on_error != "stopWorkflow")
                on_error = is_truthy(json_member_or_null(node, "continueOnError")) ? "continue" : "stop";
            if (on_error == "errorPort" || on_error == "continueErrorOutput") {
                send_along(queue, edges, failure, [](const Json& edge) { return edge_from_port(edge) == "error"; });
                continue;
            }
            if (on_error == "continue" || on_error == "continueRegularOutput") {
                send_along(queue, edges, failure, [](const Json&) { return true; });
                continue;
            }
            const Json& title = json_member_or_null(node, "title");
            const std::string label =
                is_truthy(title) ? value_to_string(title) : js_string_or_undefined(json_member_or_null(node, "type"));
            state.status = "error";
            state.message = label + ": " + message;
            state.finished = true;
            break;
        }

        NodeOutcome& outcome = *result;
        scope.nodes[id_text] = outcome.output;
        Json done = node_done(context, item.node, "ok", node_output_preview(outcome.output));
        done["ms"] = ms;
        emit_brain_event(brain, std::move(done));
        if (start) {
            Json record = new_step_record(node, "ok", ms, std::move(*start));
            CutValue output = cut_output_text(redacted_for_record(outcome.output), kRecordedValueChars);
            record["output"] = std::move(output.value);
            if (output.truncated) record["outputTruncated"] = true;
            push_step_record(state, std::move(record));
        } else {
            ++state.dropped;
        }
        send_along(queue, edges, outcome.output,
                   [&](const Json& edge) { return fired(outcome.ports, edge_from_port(edge)); });
        last_output = std::move(outcome.output);
        if (state.finished) break;
    }
    co_return last_output;
}

}  // namespace velmora
