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

// {type, graphId, nodeId, status, preview, ms?}, built member by member: Json's braced lists
// make a two-element array of each member first, and its [] compares each key with every member.
Json node_done(const GraphRunContext& context, const Json& node_id, std::string_view status, std::string preview,
               std::optional<uint64_t> ms = std::nullopt) {
    Json done = object_with_room(6);
    append_new_member(done, "type", "wf_node_done");
    append_new_member(done, "graphId", context.graph_id);
    append_new_member(done, "nodeId", node_id);
    append_new_member(done, "status", status);
    append_new_member(done, "preview", std::move(preview));
    if (ms) append_new_member(done, "ms", *ms);
    return done;
}

Json node_start(const GraphRunContext& context, const Json& node_id) {
    Json start = object_with_room(3);
    append_new_member(start, "type", "wf_node_start");
    append_new_member(start, "graphId", context.graph_id);
    append_new_member(start, "nodeId", node_id);
    return start;
}

template <class Follow>
void send_along(std::deque<RunQueueItem>& queue, const std::vector<const Json*>& edges, const Json& input,
                Follow&& follow) {
    for (const Json* edge : edges)
        if (follow(*edge)) queue.push_back(RunQueueItem{json_member_or_null(*edge, "to"), input, false});
}

// scope.nodes[id] = value, found through the context's index of the object's members: Json's own
// search compares the id with every earlier node's, which makes a long run quadratic.
void set_node_output(GraphRunContext& context, Json& nodes, const std::string& id, Json value) {
    if (!nodes.is_object()) nodes = Json::object();
    // The members in their order, as a vector (Json's object answers [] by key).
    auto& members = static_cast<Json::object_t::Container&>(nodes.get_ref<Json::object_t&>());
    auto& index = context.node_outputs;
    if (index.object != &members || index.at.size() != members.size()) {
        index.object = &members;
        index.at.clear();
        for (size_t i = 0; i < members.size(); ++i) index.at.emplace(members[i].first, i);
    }
    if (auto found = index.at.find(id); found != index.at.end()) {
        if (found->second < members.size() && members[found->second].first == id) {
            members[found->second].second = std::move(value);
            return;
        }
        // Not where the index says: the object changed behind it. Json's search is always right.
        index.object = nullptr;
        nodes[id] = std::move(value);
        return;
    }
    index.at.emplace(id, members.size());
    members.emplace_back(id, std::move(value));
}

// What the side panel and the record get of a successful node's output: its preview, and the
// value the record keeps. A value that is not a text is written out once for both.
struct OutputViews {
    std::string preview;
    CutValue recorded;
};

OutputViews output_views(const Json& output) {
    std::string dumped;
    std::string_view text;
    if (output.is_string()) text = output.get_ref<const std::string&>();
    else text = dumped = dump_json(output);
    OutputViews views;
    views.preview = node_output_preview_of(text);
    // Headers to redact make the recorded value another one, with a text of its own.
    views.recorded = has_headers_to_redact(output) ? cut_output_text(redacted_for_record(output), kRecordedValueChars)
                                                   : cut_output_text(output, text, kRecordedValueChars);
    return views;
}

bool fired(const std::vector<std::string>& ports, const std::string& port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

}  // namespace

Task<void> wait_on_timer(std::chrono::milliseconds wait) { co_await sleep_for(wait); }

const std::vector<const Json*>& outgoing_edges(const GraphRunContext& context, const std::string& key) {
    static const std::vector<const Json*> none;
    auto found = context.edges_by_source.find(key);
    return found == context.edges_by_source.end() ? none : found->second;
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
    return cut_output_text(value, text, limit);
}

CutValue cut_output_text(const Json& value, std::string_view text, size_t limit) {
    // No more bytes than the limit means no more characters: most values need no count.
    if (text.size() <= limit || utf8_length(text) <= limit) return CutValue{value, false};
    return CutValue{Json(std::string(utf8_prefix(text, limit)) + "… [truncated]"), true};
}

CutValue recorded_value(const Json& value, size_t limit) {
    // Headers to redact make it another value; else only the cut copies it.
    if (has_headers_to_redact(value)) return cut_output_text(redacted_for_record(value), limit);
    return cut_output_text(value, limit);
}

std::string node_output_preview(const Json& value) {
    if (value.is_string()) return node_output_preview_of(value.get_ref<const std::string&>());
    return node_output_preview_of(dump_json(value));
}

std::string node_output_preview_of(std::string_view text) {
    if (text.size() <= kPreviewChars || utf8_length(text) <= kPreviewChars) return std::string(text);
    return std::string(utf8_prefix(text, kPreviewChars)) + "…";
}

void push_step_record(GraphRunState& state, PendingStepRecord record) {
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
                const Json& node = *context.nodes[at->second];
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
        const Json& node = *context.nodes[at->second];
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
        const std::vector<const Json*>& edges = outgoing_edges(context, key);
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
        if (state.records.size() < kMaxStepRecords)
            start = record_start(scope.input, scope.vars, scope.env, state.recorded_vars, state.recorded_env);
        emit_brain_event(brain, node_start(context, item.node));
        const auto began = std::chrono::steady_clock::now();
        auto step = run_node_step(run, context, node, scope, depth);
        StepResult result = co_await std::move(step);
        const uint64_t ms = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
        const std::string id_text = js_string_or_undefined(json_member(node, "id"));

        if (!result) {
            const std::string& message = result.error();
            emit_brain_event(brain, node_done(context, item.node, "error", message, ms));
            if (start) {
                PendingStepRecord record = new_step_record(node, "error", ms, std::move(*start));
                record.record["error"] = message;
                push_step_record(state, std::move(record));
            } else {
                ++state.dropped;
            }
            const Json failure{{"error", message}};
            set_node_output(context, scope.nodes, id_text, failure);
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
        set_node_output(context, scope.nodes, id_text, outcome.output);
        OutputViews views = output_views(outcome.output);
        emit_brain_event(brain, node_done(context, item.node, "ok", std::move(views.preview), ms));
        if (start) {
            PendingStepRecord record = new_step_record(node, "ok", ms, std::move(*start));
            append_new_member(record.record, "output", std::move(views.recorded.value));
            if (views.recorded.truncated) append_new_member(record.record, "outputTruncated", true);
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
