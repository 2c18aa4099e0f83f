#include "workflows/run/step_records.hpp"

#include <utility>

#include "util/js_string.hpp"
#include "util/text.hpp"
#include "workflows/graphs/graph_format.hpp"
#include "workflows/nodes/node_values.hpp"
#include "workflows/run/run_loop.hpp"

namespace velmora {

namespace {

bool is_true(const Json& record, std::string_view key) {
    const Json* v = json_member(record, key);
    return v && v->is_boolean() && v->get<bool>();
}

bool is_ok(const Json& record) {
    const Json* status = json_member(record, "status");
    return status && status->is_string() && status->get_ref<const std::string&>() == "ok";
}

// A record's id is the node's when it is that same text: the number 7 is not the node "7".
bool names_node(const Json& record, std::string_view node_id) {
    return value_display(json_member(record, "id")) == value_display(Json(std::string(node_id)));
}

bool any_cut_variable(const Json& values) {
    if (!values.is_object()) return false;
    for (auto it = values.begin(); it != values.end(); ++it)
        if (is_cut_variable(it.value())) return true;
    return false;
}

const Json& nodes_of(const Json& run) {
    static const Json none = Json::array();
    const Json& nodes = json_member_or_null(run, "nodes");
    return nodes.is_array() ? nodes : none;
}

// recorded_variables, and whether it cut any value.
Json recorded_variables(const Json& values, bool& cut) {
    cut = false;
    if (!values.is_object()) {
        CutValue value = cut_output_text(values, kRecordedVariableChars);
        cut = value.truncated;
        return std::move(value.value);
    }
    // The keys are an object's, so each is new: appended, not looked for among those before it.
    Json out = object_with_room(values.size());
    for (auto it = values.begin(); it != values.end(); ++it) {
        CutValue value = cut_output_text(it.value(), kRecordedVariableChars);
        cut = cut || value.truncated;
        append_new_member(out, it.key(), std::move(value.value));
    }
    return out;
}

// The record's member of this key, which new_step_record put there.
Json& member_at(Json& record, std::string_view key) {
    for (auto& [k, v] : record.get_ref<Json::object_t&>())
        if (k == key) return v;
    return record[std::string(key)];
}

}  // namespace

Json recorded_variables(const Json& values) {
    bool cut = false;
    return recorded_variables(values, cut);
}

std::shared_ptr<const Json> SharedRecordedValues::recorded(const Json& values) {
    if (recorded_ && identical_json(values, source_ ? *source_ : *recorded_)) return recorded_;
    bool cut = false;
    recorded_ = std::make_shared<const Json>(recorded_variables(values, cut));
    if (cut) source_ = values;
    else source_.reset();
    return recorded_;
}

bool has_headers_to_redact(const Json& value) {
    const Json* headers = json_member(value, "headers");
    return headers && headers->is_object();
}

Json redacted_for_record(const Json& value) {
    if (!has_headers_to_redact(value)) return value;
    Json out = value;
    for (auto it = out["headers"].begin(); it != out["headers"].end(); ++it) {
        const std::string name = ascii_lower(it.key());
        if (name == "authorization" || name == "cookie" || name == "proxy-authorization") it.value() = "[redacted]";
    }
    return out;
}

StepRecordStart record_start(const Json& input, const Json& vars, const Json& env) {
    CutValue cut = recorded_value(input, kRecordedValueChars);
    return StepRecordStart{std::move(cut.value), cut.truncated, std::make_shared<const Json>(recorded_variables(vars)),
                           std::make_shared<const Json>(recorded_variables(env))};
}

StepRecordStart record_start(const Json& input, const Json& vars, const Json& env, SharedRecordedValues& shared_vars,
                             SharedRecordedValues& shared_env) {
    CutValue cut = recorded_value(input, kRecordedValueChars);
    return StepRecordStart{std::move(cut.value), cut.truncated, shared_vars.recorded(vars), shared_env.recorded(env)};
}

PendingStepRecord new_step_record(const Json& node, std::string_view status, uint64_t ms, StepRecordStart start) {
    // Room for every member and the output or error the caller adds.
    Json record = object_with_room(11);
    const auto add = [&](std::string_view key, Json value) { append_new_member(record, key, std::move(value)); };
    add("id", json_member_or_null(node, "id"));
    add("type", json_member_or_null(node, "type"));
    if (const Json& title = json_member_or_null(node, "title"); is_truthy(title)) add("title", title);
    add("status", status);
    add("ms", ms);
    add("input", std::move(start.input));
    if (start.input_truncated) add("inputTruncated", true);
    add("vars", Json());
    add("env", Json());
    return PendingStepRecord{std::move(record), std::move(start.vars), std::move(start.env)};
}

Json stored_step_record(const PendingStepRecord& pending) {
    PendingStepRecord copy{pending.record, pending.vars, pending.env};
    return stored_step_record(std::move(copy));
}

Json stored_step_record(PendingStepRecord&& pending) {
    Json record = std::move(pending.record);
    member_at(record, "vars") = pending.vars ? *pending.vars : Json::object();
    member_at(record, "env") = pending.env ? *pending.env : Json::object();
    return record;
}

bool is_cut_variable(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.ends_with(kCutMark)) return false;
    return utf8_length(std::string_view(text).substr(0, text.size() - kCutMark.size())) == kRecordedVariableChars;
}

std::vector<Json> step_predecessors(const Json& graph, std::string_view node_id) {
    std::vector<Json> from;
    const Json& edges = json_member_or_null(graph, "edges");
    if (!edges.is_array()) return from;
    const std::string wanted = dump_json(Json(std::string(node_id)));
    for (const Json& edge : edges)
        if (const Json* to = json_member(edge, "to"); to && dump_json(*to) == wanted)
            from.push_back(json_member_or_null(edge, "from"));
    return from;
}

StepContext step_record(const Json& runs, const Json& graph, std::string_view node_id) {
    StepContext context;
    if (!runs.is_array()) return context;

    for (const Json& run : runs) {
        if (const Json* source = json_member(run, "source"); source && source->is_string() && *source == "step")
            continue;
        const Json& records = nodes_of(run);
        for (size_t i = 0; i < records.size(); ++i) {
            const Json& record = records[i];
            if (!names_node(record, node_id)) continue;
            context.input = json_member_or_null(record, "input");
            context.input_truncated = is_true(record, "inputTruncated");
            if (const Json& vars = json_member_or_null(record, "vars"); vars.is_object()) context.vars = vars;
            if (const Json& env = json_member_or_null(record, "env"); env.is_object()) context.env = env;
            for (size_t j = 0; j < i; ++j) {
                const Json& earlier = records[j];
                const std::string key = js_string_or_undefined(json_member(earlier, "id"));
                if (is_ok(earlier)) {
                    context.nodes[key] = json_member_or_null(earlier, "output");
                    if (is_true(earlier, "outputTruncated")) context.earlier_truncated = true;
                } else {
                    context.nodes[key] = Json{{"error", json_member_or_null(earlier, "error")}};
                }
            }
            if (any_cut_variable(context.vars) || any_cut_variable(context.env)) context.earlier_truncated = true;
            return context;
        }
    }

    const std::vector<Json> predecessors = step_predecessors(graph, node_id);
    for (const Json& run : runs)
        for (const Json& predecessor : predecessors)
            for (const Json& record : nodes_of(run)) {
                if (value_display(json_member(record, "id")) != value_display(predecessor)) continue;
                if (!is_ok(record) || is_true(record, "outputTruncated")) continue;
                const Json& output = json_member_or_null(record, "output");
                context.input = output;
                context.nodes = Json::object();
                context.nodes[js_string_or_undefined(predecessor)] = output;
                return context;
            }
    return context;
}

}  // namespace velmora
