#include "workflows/nodes/data_nodes.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "util/text.hpp"
#include "workflows/nodes/node_values.hpp"
#include "workflows/nodes/script_eval.hpp"
#include "workflows/nodes/templating.hpp"

namespace velmora {

namespace {

NodeOutcome out(Json output) { return NodeOutcome{{"out"}, std::move(output)}; }

Json items_json(std::vector<Json> items) {
    Json out = Json::array();
    for (auto& item : items) out.push_back(std::move(item));
    return out;
}

// A sort key read once: its number when it has one, and its text.
struct SortKey {
    std::optional<double> number;
    std::string text;
};

SortKey sort_key(const Json& value) { return {value_as_number(value), json_param_text(&value)}; }

int compare_keys(const SortKey& a, const SortKey& b) {
    if (a.number && b.number) {
        // Unordered numbers (none can be NaN here) count as equal.
        if (*a.number < *b.number) return -1;
        if (*a.number > *b.number) return 1;
        return 0;
    }
    return compare_utf16(a.text, b.text);
}

Json transform_set(const Json& params, ExpressionScope& scope) {
    Json out = Json::object();
    const Json& assignments = param_value(params, "assignments");
    if (!assignments.is_array()) return out;
    for (const Json& a : assignments) {
        const std::string name = param_trimmed(a, "name");
        if (name.empty()) continue;
        const Json& value = param_value(a, "value");
        out[name] = value;
        if (!scope.vars.is_object()) scope.vars = Json::object();
        scope.vars[name] = value;
    }
    return out;
}

Task<Result<Json>> transform_code(const Json& raw_params, ExpressionScope& scope, ScriptClient& scripts) {
    const std::string code = param_trimmed(raw_params, "code");
    if (code.empty()) co_return input_or_empty_object(scope);
    auto result = co_await run_code_node(scripts, code, scope.input, scope.vars, scope.env);
    if (!result) co_return fail(result.error());
    scope.vars = std::move(result->vars);
    scope.env = std::move(result->env);
    co_return std::move(result->output);
}

Json transform_aggregate(const Json& params, const ExpressionScope& scope) {
    std::vector<Json> items = as_items(scope.input);
    const std::string pluck = param_trimmed(params, "pluck");
    if (!pluck.empty())
        for (auto& item : items) item = value_at_path(item, pluck);
    std::string name = param_trimmed(params, "field");
    if (name.empty()) name = "data";
    const size_t count = items.size();
    Json out = Json::object();
    out[name] = items_json(std::move(items));
    out["count"] = static_cast<uint64_t>(count);
    return out;
}

Json transform_limit(const Json& params, const ExpressionScope& scope) {
    std::vector<Json> items = as_items(scope.input);
    size_t max = 10;
    if (const auto n = value_as_number(param_value(params, "max"))) {
        if (std::isinf(*n)) max = items.size();
        else max = static_cast<size_t>(std::trunc(std::clamp(*n, 0.0, 100000.0)));
    }
    max = std::min(max, items.size());
    if (param_text(params, "keep") == "last") items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(max));
    else items.resize(max);
    return items_json(std::move(items));
}

Json transform_remove_duplicates(const Json& params, const ExpressionScope& scope) {
    const std::string by = param_text(params, "by");
    std::set<std::string> seen;
    Json out = Json::array();
    for (Json& item : as_items(scope.input))
        if (seen.insert(dump_json(value_at_path(item, by))).second) out.push_back(std::move(item));
    return out;
}

Result<Json> transform_json(const Json& params, const ExpressionScope& scope) {
    Json value = value_at_path(scope.input, param_text(params, "field"));
    if (param_text(params, "mode") == "stringify") {
        if (value.is_string()) return value;
        return Json(dump_json(value));
    }
    if (!value.is_string()) return value;
    auto parsed = parse_json(value.get_ref<const std::string&>());
    if (!parsed) return fail("Not valid JSON: " + parsed.error());
    return std::move(*parsed);
}

}  // namespace

int compare_values(const Json& a, const Json& b) { return compare_keys(sort_key(a), sort_key(b)); }

std::vector<Json> sort_items(std::vector<Json> items, std::string_view by, bool descending) {
    const size_t n = items.size();
    std::vector<SortKey> keys;
    keys.reserve(n);
    for (const Json& item : items) keys.push_back(sort_key(value_at_path(item, by)));
    // A bottom-up merge sort over positions: it takes from the right run only when its key is
    // strictly smaller, so equal keys keep their order, and it stays in bounds whatever the
    // comparisons answer (numbers against texts need not be transitive).
    std::vector<size_t> order(n), buffer(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) buffer[k++] = compare_keys(keys[order[j]], keys[order[i]]) < 0 ? order[j++] : order[i++];
            while (i < mid) buffer[k++] = order[i++];
            while (j < hi) buffer[k++] = order[j++];
        }
        order.swap(buffer);
    }
    std::vector<Json> sorted;
    sorted.reserve(n);
    for (size_t i : order) sorted.push_back(std::move(items[i]));
    if (descending) std::reverse(sorted.begin(), sorted.end());
    return sorted;
}

Task<Result<NodeOutcome>> transform_set_node(const NodeCall& call) {
    co_return out(transform_set(call.params, call.scope));
}

Task<Result<NodeOutcome>> transform_code_node(const NodeCall& call) {
    auto run = transform_code(call.raw_params, call.scope, call.services.scripts);
    auto output = co_await std::move(run);
    if (!output) co_return fail(output.error());
    co_return out(std::move(*output));
}

Task<Result<NodeOutcome>> transform_split_out_node(const NodeCall& call) {
    co_return out(items_json(as_items(value_at_path(call.scope.input, param_text(call.params, "field")))));
}

Task<Result<NodeOutcome>> transform_aggregate_node(const NodeCall& call) {
    co_return out(transform_aggregate(call.params, call.scope));
}

Task<Result<NodeOutcome>> transform_sort_node(const NodeCall& call) {
    co_return out(items_json(sort_items(as_items(call.scope.input), param_text(call.params, "by"),
                                        param_text(call.params, "order") == "desc")));
}

Task<Result<NodeOutcome>> transform_limit_node(const NodeCall& call) {
    co_return out(transform_limit(call.params, call.scope));
}

Task<Result<NodeOutcome>> transform_remove_duplicates_node(const NodeCall& call) {
    co_return out(transform_remove_duplicates(call.params, call.scope));
}

Task<Result<NodeOutcome>> transform_json_node(const NodeCall& call) {
    Result<Json> output = transform_json(call.params, call.scope);
    if (!output) co_return fail(output.error());
    co_return out(std::move(*output));
}

}  // namespace velmora
