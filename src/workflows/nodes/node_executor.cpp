#include "workflows/nodes/node_executor.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/events.hpp"
#include "brain/services.hpp"
#include "brain/turn/subagents.hpp"
#include "platform/desktop/notifications.hpp"
#include "platform/log.hpp"
#include "providers/call_model.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/text.hpp"
#include "workflows/nodes/data_nodes.hpp"
#include "workflows/nodes/http_request_node.hpp"
#include "workflows/nodes/node_values.hpp"
#include "workflows/nodes/script_eval.hpp"
#include "workflows/nodes/templating.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kPromptSystem =
    "You are a concise assistant running inside an automation workflow. Answer directly with just the requested "
    "output — no preamble.";
constexpr std::string_view kNoToolsText = "No tools are available in this version.";

// A parameter as given: none when the key is absent (which differs from a null).
std::optional<Json> param(const Json& params, std::string_view key) { return clone_opt_value(json_member(params, key)); }

NodeOutcome out(Json output) { return NodeOutcome{{"out"}, std::move(output)}; }

bool uses_credentials(std::string_view type) { return type == "http.request" || type == "tool" || type == "mcp.tool"; }

bool is_pass_through(std::string_view type) {
    return type == "trigger.manual" || type == "trigger.schedule" || type == "trigger.webhook" ||
           type == "trigger.chat" || type == "trigger.error" || type == "note" || type == "flow.merge" ||
           type == "flow.noop";
}

// The node's id as a script's template literal writes it.
std::string node_id_text(const Json& node) {
    const Json* id = json_member(node, "id");
    if (!id) return "undefined";
    if (id->is_null()) return "null";
    return value_to_string(*id);
}

std::shared_ptr<StopSignal> run_cancel(Brain& brain) {
    return brain.run_state.with([](const RunState& s) { return s.cancel; });
}

// One tool call on behalf of a node: no rule agent (the user's general rules apply) and no tool
// events, as for every workflow node.
Task<std::string> call_tool(std::shared_ptr<Brain> brain, const Json& node, std::string name, Json args,
                            std::optional<Json> shown_args, Json settings) {
    if (!brain->services.tools) co_return std::string(kNoToolsText);
    ToolCall call;
    call.id = fmt::format("wf_{}_{}", node_id_text(node), now_base36());
    call.name = std::move(name);
    call.args = std::move(args);
    call.shown_args = std::move(shown_args);
    auto run = brain->services.tools->run_tool_call(brain, std::move(call), std::move(settings), RuleAgent::no_agent(),
                                                    false);
    ToolResult result = co_await std::move(run);
    co_return std::move(result.text);
}

Task<Result<NodeOutcome>> run_agent_node(std::shared_ptr<Brain> brain, const Json& params, const AgentsConfig& agents) {
    std::string instruction = param_trimmed(params, "instruction");
    if (instruction.empty()) co_return fail("AI step has no instruction.");
    const std::string name = param_trimmed(params, "agent");
    std::optional<AgentProfile> profile;
    if (!name.empty() && unicode_lower(name) != "default") profile = resolve_agent(agents.agents, name, agents.config);
    SubagentInput input{std::move(instruction), std::move(profile), run_prices(*brain), agents.settings, agents.config};
    auto run = subagent_turn_loop(brain, std::move(input));
    SubagentOutcome outcome = co_await std::move(run);
    co_return out(Json{{"text", std::move(outcome.text)}});
}

Task<Result<NodeOutcome>> run_prompt_node(std::shared_ptr<Brain> brain, const Json& params, const AgentsConfig& agents) {
    const std::string prompt = param_trimmed(params, "prompt");
    if (prompt.empty()) co_return fail("Prompt is empty.");
    ModelRequest request{brain->providers,
                         agents.settings,
                         Json::array({{{"role", "user"}, {"text", prompt}}}),
                         Json::array(),
                         param_text_or(params, "system", kPromptSystem),
                         run_cancel(*brain)};
    auto call = call_model(request);
    auto reply = co_await std::move(call);
    if (!reply) co_return fail(failure_text(reply.error()));
    co_return out(Json{{"text", std::string(trim_unicode(reply->text))}});
}

// A browser node's tool and arguments; none for a type that is not a browser node.
std::optional<std::pair<std::string, Json>> browser_call(std::string_view type, const Json& params,
                                                         const Json& settings) {
    const auto copied = [&](std::string_view key) { return param_value(params, key); };
    const auto index = [&]() -> Json {
        const Json* v = json_member(params, "index");
        const auto n = v ? value_as_number(*v) : std::nullopt;
        return n ? number_to_value(*n) : Json();
    };
    const Json* humanize = json_member(settings, "humanizeSpeed");
    const std::string speed = humanize && json_equal(*humanize, Json("slow")) ? "slow" : "natural";
    if (type == "browser.navigate") return std::pair{std::string("navigate"), Json{{"url", copied("url")}}};
    if (type == "browser.readPage") return std::pair{std::string("read_page"), Json::object()};
    if (type == "browser.click")
        return std::pair{std::string("click"), Json{{"index", index()}, {"human", true}, {"speed", speed}}};
    if (type == "browser.type")
        return std::pair{std::string("fill"),
                         Json{{"index", index()}, {"text", copied("text")}, {"human", true}, {"speed", speed}}};
    if (type == "browser.scroll") {
        const Json& direction = param_value(params, "direction");
        return std::pair{std::string("scroll"), Json{{"direction", is_truthy(direction) ? direction : Json("down")}}};
    }
    if (type == "browser.findText") return std::pair{std::string("find_text"), Json{{"query", copied("query")}}};
    if (type == "browser.wait") {
        const auto n = value_as_number(param_value(params, "seconds"));
        const double seconds = std::clamp(n && *n != 0 ? *n : 1.0, 1.0, 10.0);
        return std::pair{std::string("wait"), Json{{"seconds", number_to_value(seconds)}}};
    }
    return std::nullopt;
}

// A tool node's arguments, or the node's error text.
Result<Json> tool_args(const Json& params) {
    Json args = param_value(params, "args");
    if (args.is_string()) {
        const std::string_view text = trim_unicode(args.get_ref<const std::string&>());
        if (text.empty()) return Json::object();
        auto parsed = parse_json(text);
        if (!parsed) return fail("Tool args is not valid JSON: " + parsed.error());
        args = std::move(*parsed);
    }
    if (is_falsy(args)) return Json::object();
    return args;
}

Task<Result<NodeOutcome>> run_tool_node(std::shared_ptr<Brain> brain, const Json& node, std::string_view type,
                                        const Json& params, const std::vector<ResolvedSecret>& secrets,
                                        const AgentsConfig& agents) {
    std::string tool = param_trimmed(params, "tool");
    if (tool.empty()) co_return fail(fmt::format("{} node has no tool selected.", type == "tool" ? "Tool" : "MCP tool"));
    auto args = tool_args(params);
    if (!args) co_return fail(args.error());
    std::optional<Json> shown;
    if (!secrets.empty()) shown = hide_resolved_secrets(*args, secrets);
    auto call = call_tool(brain, node, std::move(tool), std::move(*args), std::move(shown), agents.settings);
    std::string text = co_await std::move(call);
    co_return out(Json{{"result", std::move(text)}});
}

// Puts the scope's item and index back however the item-wise filter ends.
struct ItemRestore {
    ExpressionScope& scope;
    std::optional<Json> item, index;
    explicit ItemRestore(ExpressionScope& s) : scope(s), item(s.item), index(s.index) {}
    ~ItemRestore() {
        scope.item = std::move(item);
        scope.index = std::move(index);
    }
};

Task<Result<NodeOutcome>> run_filter_node(const Json& params, const Json& raw_params, ExpressionScope& scope,
                                          ScriptClient& scripts) {
    const std::string op = param_text_or(params, "op", "==");
    if (param_text(params, "mode") != "items") {
        const bool keep = co_await test_condition(param(params, "left"), op, param(params, "right"), scripts);
        NodeOutcome outcome{{}, input_or_empty_object(scope)};
        if (keep) outcome.ports.push_back("out");
        co_return outcome;
    }
    const std::vector<Json> items = as_items(scope.input);
    Json kept = Json::array();
    ItemRestore restore(scope);
    for (size_t k = 0; k < items.size(); ++k) {
        scope.item = items[k];
        scope.index = Json(static_cast<uint64_t>(k));
        // Rendered again for each item; credential markers stay unresolved here.
        const Json rendered = co_await render_template(raw_params, scope, scripts);
        const std::optional<Json> left = param(rendered, "left"), right = param(rendered, "right");
        const bool keep = co_await test_condition(left, op, right, scripts);
        if (keep) kept.push_back(items[k]);
    }
    co_return out(std::move(kept));
}

Task<Result<NodeOutcome>> run_switch_node(const Json& params, const ExpressionScope& scope, ScriptClient& scripts) {
    const Json& rules = param_value(params, "rules");
    const std::optional<Json> value = param(params, "value");
    const bool all = is_truthy(param_value(params, "all"));
    NodeOutcome outcome{{}, input_or_empty_object(scope)};
    if (rules.is_array()) {
        for (size_t k = 0; k < rules.size(); ++k) {
            const Json& rule = rules[k];
            const std::optional<Json> right = param(rule, "right");
            const bool match = co_await test_condition(value, param_text_or(rule, "op", "=="), right, scripts);
            if (!match) continue;
            outcome.ports.push_back(param_text_or(rule, "output", std::to_string(k)));
            if (!all) break;
        }
    }
    if (outcome.ports.empty()) outcome.ports.push_back("fallback");
    co_return outcome;
}

Task<Result<NodeOutcome>> run_wait_node(std::shared_ptr<Brain> brain, const Json& params, const ExpressionScope& scope,
                                        std::chrono::milliseconds poll) {
    // A missing value is undefined to a script, which is not a number.
    const Json* given = json_member(params, "seconds");
    const auto n = given ? value_as_number(*given) : std::nullopt;
    double seconds = n ? *n : 1.0;
    seconds = std::isinf(seconds) ? 0.0 : std::clamp(seconds, 0.0, 3600.0);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const std::shared_ptr<StopSignal> cancel = run_cancel(*brain);
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        if (stop_requested(*brain)) co_return fail("Stopped while waiting.");
        const auto pause = std::min<Clock::duration>(deadline - now, poll);
        if (cancel) co_await (sleep_for(pause) || cancel->wait());
        else co_await sleep_for(pause);
    }
    co_return out(input_or_empty_object(scope));
}

Task<Result<NodeOutcome>> run_notify_node(std::shared_ptr<Brain> brain, const Json& params, const ExpressionScope& scope,
                                          const DesktopNotifier* notifier) {
    const std::string title(utf8_prefix(param_text_or(params, "title", "Workflow"), 120));
    const std::string message(utf8_prefix(param_text(params, "message"), 500));
    emit_brain_event(*brain, Json{{"type", "info"}, {"level", "notice"}, {"text", fmt::format("{}: {}", title, message)}});
    if (notifier) {
        auto show = [&] { return notifier->show(title, message); };
        auto shown = co_await run_blocking(brain->runtime.blocking_pool(), show);
        if (!shown) log_line("workflows", "notification not shown: " + shown.error());
    }
    co_return out(input_or_empty_object(scope));
}

Task<Result<NodeOutcome>> run_transform(std::string_view type, const Json& params, const Json& raw_params,
                                        ExpressionScope& scope, ScriptClient& scripts) {
    auto run = run_transform_node(type, params, raw_params, scope, scripts);
    auto output = co_await std::move(run);
    if (!output) co_return fail(output.error());
    co_return out(std::move(*output));
}

}  // namespace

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

std::vector<Json> loop_port_targets(const Json& edges) {
    std::vector<Json> targets;
    if (!edges.is_array()) return targets;
    for (const Json& edge : edges) {
        const Json* port = json_member(edge, "fromPort");
        const std::string name = port && is_truthy(*port) ? value_to_string(*port) : std::string("out");
        if (name == "loop") targets.push_back(edge.is_object() && edge.contains("to") ? edge["to"] : Json());
    }
    return targets;
}

Task<Result<NodeOutcome>> execute_node(std::shared_ptr<Brain> brain, Json node, ExpressionScope& scope,
                                       AgentsConfig agents, NodeServices services) {
    const Json* given_params = json_member(node, "params");
    const Json params = given_params && is_truthy(*given_params) ? *given_params : Json::object();
    const Json* given_type = json_member(node, "type");
    const std::string type = given_type && given_type->is_string() ? given_type->get<std::string>() : std::string();

    const Json rendered = co_await render_template(params, scope, services.scripts);
    Json credentials = Json::array();
    if (uses_credentials(type)) {
        Json stored = brain->app.store->store_get("workflowCredentials");
        if (stored.is_array()) credentials = std::move(stored);
    }
    // Only the three node types above get a list: in every other node a marker just goes.
    std::vector<ResolvedSecret> secrets;
    const Json resolved = resolve_credential_markers(rendered, credentials, &secrets);

    if (is_pass_through(type)) co_return out(input_or_empty_object(scope));
    if (type == "ai.agent") co_return co_await run_agent_node(brain, resolved, agents);
    if (type == "ai.prompt") co_return co_await run_prompt_node(brain, resolved, agents);
    if (auto browser = browser_call(type, resolved, agents.settings)) {
        auto call = call_tool(brain, node, std::move(browser->first), std::move(browser->second), std::nullopt,
                              agents.settings);
        std::string text = co_await std::move(call);
        co_return out(Json{{"result", std::move(text)}});
    }
    if (type == "tool" || type == "mcp.tool")
        co_return co_await run_tool_node(brain, node, type, resolved, secrets, agents);
    if (type == "http.request") {
        auto response = co_await http_request_node(brain, resolved);
        if (!response) co_return fail(std::move(response.error()));
        co_return out(std::move(*response));
    }
    if (type == "logic.if") {
        const std::optional<Json> left = param(resolved, "left"), right = param(resolved, "right");
        const bool holds = co_await test_condition(left, param_text_or(resolved, "op", "=="), right, services.scripts);
        co_return NodeOutcome{{holds ? "true" : "false"}, input_or_empty_object(scope)};
    }
    if (type == "logic.switch") co_return co_await run_switch_node(resolved, scope, services.scripts);
    if (type == "logic.filter") co_return co_await run_filter_node(resolved, params, scope, services.scripts);
    if (type == "flow.wait") co_return co_await run_wait_node(brain, resolved, scope, services.wait_poll);
    if (type == "flow.stop") {
        if (is_falsy(param_value(resolved, "error"))) co_return NodeOutcome{{}, input_or_empty_object(scope)};
        std::string message = param_trimmed(resolved, "message");
        co_return fail(message.empty() ? std::string("Workflow stopped with an error.") : std::move(message));
    }
    if (type == "flow.notify") co_return co_await run_notify_node(brain, resolved, scope, services.notifier);
    if (is_transform_node(type)) co_return co_await run_transform(type, resolved, params, scope, services.scripts);
    co_return fail("Unknown node type: " + opt_value_to_string(given_type));
}

}  // namespace velmora
