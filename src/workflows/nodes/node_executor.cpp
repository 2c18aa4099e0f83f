#include "workflows/nodes/node_executor.hpp"

#include <utility>

#include "brain/brain.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"
#include "workflows/nodes/node_table.hpp"
#include "workflows/nodes/node_values.hpp"
#include "workflows/nodes/script_eval.hpp"
#include "workflows/nodes/templating.hpp"

namespace velmora {

Task<bool> test_condition(const std::optional<Json>& left, std::string_view op, const std::optional<Json>& right,
                          ScriptClient& scripts) {
    const std::string l = json_param_text(left), r = json_param_text(right);
    const std::optional<double> ln = left ? value_as_number(*left) : std::nullopt;
    const std::optional<double> rn = right ? value_as_number(*right) : std::nullopt;
    const bool numbers = ln && rn;
    const auto falsy = [&] {
        if (!left || is_falsy(*left)) return true;
        return left->is_string() && (l == "0" || l == "false");
    };
    if (op == "==") co_return l == r;
    if (op == "!=") co_return l != r;
    if (op == "gt") co_return numbers ? *ln > *rn : compare_utf16(l, r) > 0;
    if (op == "lt") co_return numbers ? *ln < *rn : compare_utf16(l, r) < 0;
    if (op == "gte") co_return numbers ? *ln >= *rn : compare_utf16(l, r) >= 0;
    if (op == "lte") co_return numbers ? *ln <= *rn : compare_utf16(l, r) <= 0;
    if (op == "contains") co_return unicode_lower(l).find(unicode_lower(r)) != std::string::npos;
    if (op == "not_contains") co_return unicode_lower(l).find(unicode_lower(r)) == std::string::npos;
    if (op == "startsWith") co_return l.starts_with(r);
    if (op == "endsWith") co_return l.ends_with(r);
    if (op == "truthy") co_return !falsy();
    if (op == "falsy") co_return falsy();
    if (op == "regex") {
        const bool matched = co_await regex_test(scripts, r, l);
        co_return matched;
    }
    co_return false;
}

std::string edge_from_port(const Json& edge) {
    const Json& port = json_member_or_null(edge, "fromPort");
    return is_truthy(port) ? value_to_string(port) : std::string("out");
}

std::vector<Json> loop_port_targets(const std::vector<const Json*>& edges) {
    std::vector<Json> targets;
    for (const Json* edge : edges)
        if (edge_from_port(*edge) == "loop")
            targets.push_back(edge->is_object() && edge->contains("to") ? (*edge)["to"] : Json());
    return targets;
}

Task<Result<NodeOutcome>> execute_node(std::shared_ptr<Brain> brain, Json node, ExpressionScope& scope,
                                       AgentsConfig agents, NodeServices services) {
    const Json* given_params = json_member(node, "params");
    const Json params = given_params && is_truthy(*given_params) ? *given_params : Json::object();
    const Json* given_type = json_member(node, "type");
    const std::string type = given_type && given_type->is_string() ? given_type->get<std::string>() : std::string();
    const NodeTypeRow& row = node_type_row(type);

    const Json rendered = co_await render_template(params, scope, services.scripts);
    Json credentials = Json::array();
    if (row.uses_credentials) {
        Json stored = brain->app.store->store_get("workflowCredentials");
        if (stored.is_array()) credentials = std::move(stored);
    }
    // Only the types that use credentials get a list: in every other node a marker just goes.
    std::vector<ResolvedSecret> secrets;
    const Json resolved = resolve_credential_markers(rendered, credentials, &secrets);

    if (row.passes_input_through) co_return NodeOutcome{{"out"}, input_or_empty_object(scope)};
    if (!row.executor) co_return fail("Unknown node type: " + js_string_or_undefined(given_type));
    const NodeCall call{brain, node, params, resolved, secrets, scope, agents, services};
    co_return co_await row.executor(call);
}

}  // namespace velmora
