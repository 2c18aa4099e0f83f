#include "workflows/nodes/node_table.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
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
#include "util/js_string.hpp"
#include "util/text.hpp"
#include "workflows/nodes/data_nodes.hpp"
#include "workflows/nodes/http_request_node.hpp"
#include "workflows/nodes/node_values.hpp"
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

// The node's id as a script's template literal writes it.
std::string node_id_text(const Json& node) {
    const Json* id = json_member(node, "id");
    if (!id) return "undefined";
    if (id->is_null()) return "null";
    return value_to_string(*id);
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

Task<Result<NodeOutcome>> run_agent_node(const NodeCall& call) {
    const Json& params = call.params;
    const AgentsConfig& agents = call.agents;
    std::string instruction = param_trimmed(params, "instruction");
    if (instruction.empty()) co_return fail("AI step has no instruction.");
    const std::string name = param_trimmed(params, "agent");
    std::optional<AgentProfile> profile;
    if (!name.empty() && unicode_lower(name) != "default") profile = resolve_agent(agents.agents, name, agents.config);
    SubagentInput input{std::move(instruction), std::move(profile), run_prices(*call.brain), agents.settings,
                        agents.config};
    auto run = subagent_turn_loop(call.brain, std::move(input));
    SubagentOutcome outcome = co_await std::move(run);
    co_return out(Json{{"text", std::move(outcome.text)}});
}

Task<Result<NodeOutcome>> run_prompt_node(const NodeCall& call) {
    const Json& params = call.params;
    const std::string prompt = param_trimmed(params, "prompt");
    if (prompt.empty()) co_return fail("Prompt is empty.");
    ModelRequest request{call.brain->providers,
                         call.agents.settings,
                         Json::array({{{"role", "user"}, {"text", prompt}}}),
                         Json::array(),
                         param_text_or(params, "system", kPromptSystem),
                         run_cancel(*call.brain)};
    auto model = call_model(request);
    auto reply = co_await std::move(model);
    if (!reply) co_return fail(failure_text(reply.error()));
    co_return out(Json{{"text", std::string(trim_unicode(reply->text))}});
}

// A browser node: one browser tool with the arguments its parameters give.
Task<Result<NodeOutcome>> run_browser_tool(const NodeCall& call, std::string tool, Json args) {
    auto run = call_tool(call.brain, call.node, std::move(tool), std::move(args), std::nullopt, call.agents.settings);
    std::string text = co_await std::move(run);
    co_return out(Json{{"result", std::move(text)}});
}

Json index_param(const Json& params) {
    const Json* v = json_member(params, "index");
    const auto n = v ? value_as_number(*v) : std::nullopt;
    return n ? number_to_value(*n) : Json();
}

std::string typing_speed(const Json& settings) {
    const Json* humanize = json_member(settings, "humanizeSpeed");
    return humanize && json_equal(*humanize, Json("slow")) ? "slow" : "natural";
}

Task<Result<NodeOutcome>> run_navigate_node(const NodeCall& call) {
    return run_browser_tool(call, "navigate", Json{{"url", param_value(call.params, "url")}});
}

Task<Result<NodeOutcome>> run_read_page_node(const NodeCall& call) {
    return run_browser_tool(call, "read_page", Json::object());
}

Task<Result<NodeOutcome>> run_click_node(const NodeCall& call) {
    return run_browser_tool(
        call, "click",
        Json{{"index", index_param(call.params)}, {"human", true}, {"speed", typing_speed(call.agents.settings)}});
}

Task<Result<NodeOutcome>> run_type_node(const NodeCall& call) {
    return run_browser_tool(call, "fill",
                            Json{{"index", index_param(call.params)},
                                 {"text", param_value(call.params, "text")},
                                 {"human", true},
                                 {"speed", typing_speed(call.agents.settings)}});
}

Task<Result<NodeOutcome>> run_scroll_node(const NodeCall& call) {
    const Json& direction = param_value(call.params, "direction");
    return run_browser_tool(call, "scroll", Json{{"direction", is_truthy(direction) ? direction : Json("down")}});
}

Task<Result<NodeOutcome>> run_find_text_node(const NodeCall& call) {
    return run_browser_tool(call, "find_text", Json{{"query", param_value(call.params, "query")}});
}

Task<Result<NodeOutcome>> run_page_wait_node(const NodeCall& call) {
    const auto n = value_as_number(param_value(call.params, "seconds"));
    const double seconds = std::clamp(n && *n != 0 ? *n : 1.0, 1.0, 10.0);
    return run_browser_tool(call, "wait", Json{{"seconds", number_to_value(seconds)}});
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

// `label` names the node in its error text.
Task<Result<NodeOutcome>> run_named_tool(const NodeCall& call, std::string_view label) {
    std::string tool = param_trimmed(call.params, "tool");
    if (tool.empty()) co_return fail(fmt::format("{} node has no tool selected.", label));
    auto args = tool_args(call.params);
    if (!args) co_return fail(args.error());
    std::optional<Json> shown;
    if (!call.secrets.empty()) shown = hide_resolved_secrets(*args, call.secrets);
    auto run = call_tool(call.brain, call.node, std::move(tool), std::move(*args), std::move(shown), call.agents.settings);
    std::string text = co_await std::move(run);
    co_return out(Json{{"result", std::move(text)}});
}

Task<Result<NodeOutcome>> run_tool_node(const NodeCall& call) { return run_named_tool(call, "Tool"); }

Task<Result<NodeOutcome>> run_mcp_tool_node(const NodeCall& call) { return run_named_tool(call, "MCP tool"); }

Task<Result<NodeOutcome>> run_http_node(const NodeCall& call) {
    auto response = co_await http_request_node(call.brain, call.params);
    if (!response) co_return fail(std::move(response.error()));
    co_return out(std::move(*response));
}

Task<Result<NodeOutcome>> run_if_node(const NodeCall& call) {
    const Json& params = call.params;
    const std::optional<Json> left = param(params, "left"), right = param(params, "right");
    const bool holds = co_await test_condition(left, param_text_or(params, "op", "=="), right, call.services.scripts);
    co_return NodeOutcome{{holds ? "true" : "false"}, input_or_empty_object(call.scope)};
}

Task<Result<NodeOutcome>> run_switch_node(const NodeCall& call) {
    const Json& params = call.params;
    const Json& rules = param_value(params, "rules");
    const std::optional<Json> value = param(params, "value");
    const bool all = is_truthy(param_value(params, "all"));
    NodeOutcome outcome{{}, input_or_empty_object(call.scope)};
    if (rules.is_array()) {
        for (size_t k = 0; k < rules.size(); ++k) {
            const Json& rule = rules[k];
            const std::optional<Json> right = param(rule, "right");
            const bool match =
                co_await test_condition(value, param_text_or(rule, "op", "=="), right, call.services.scripts);
            if (!match) continue;
            outcome.ports.push_back(param_text_or(rule, "output", std::to_string(k)));
            if (!all) break;
        }
    }
    if (outcome.ports.empty()) outcome.ports.push_back("fallback");
    co_return outcome;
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

Task<Result<NodeOutcome>> run_filter_node(const NodeCall& call) {
    const Json& params = call.params;
    ExpressionScope& scope = call.scope;
    ScriptClient& scripts = call.services.scripts;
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
        const Json rendered = co_await render_template(call.raw_params, scope, scripts);
        const std::optional<Json> left = param(rendered, "left"), right = param(rendered, "right");
        const bool keep = co_await test_condition(left, op, right, scripts);
        if (keep) kept.push_back(items[k]);
    }
    co_return out(std::move(kept));
}

Task<Result<NodeOutcome>> run_wait_node(const NodeCall& call) {
    // A missing value is undefined to a script, which is not a number.
    const Json* given = json_member(call.params, "seconds");
    const auto n = given ? value_as_number(*given) : std::nullopt;
    double seconds = n ? *n : 1.0;
    seconds = std::isinf(seconds) ? 0.0 : std::clamp(seconds, 0.0, 3600.0);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const std::shared_ptr<StopSignal> cancel = run_cancel(*call.brain);
    const std::chrono::milliseconds poll = call.services.wait_poll;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        if (stop_requested(*call.brain)) co_return fail("Stopped while waiting.");
        const auto pause = std::min<Clock::duration>(deadline - now, poll);
        if (cancel) co_await (sleep_for(pause) || cancel->wait());
        else co_await sleep_for(pause);
    }
    co_return out(input_or_empty_object(call.scope));
}

Task<Result<NodeOutcome>> run_stop_node(const NodeCall& call) {
    if (is_falsy(param_value(call.params, "error"))) co_return NodeOutcome{{}, input_or_empty_object(call.scope)};
    std::string message = param_trimmed(call.params, "message");
    co_return fail(message.empty() ? std::string("Workflow stopped with an error.") : std::move(message));
}

Task<Result<NodeOutcome>> run_notify_node(const NodeCall& call) {
    Brain& brain = *call.brain;
    const std::string title(utf8_prefix(param_text_or(call.params, "title", "Workflow"), 120));
    const std::string message(utf8_prefix(param_text(call.params, "message"), 500));
    emit_brain_event(brain, Json{{"type", "info"}, {"level", "notice"}, {"text", fmt::format("{}: {}", title, message)}});
    if (const DesktopNotifier* notifier = call.services.notifier) {
        auto show = [&] { return notifier->show(title, message); };
        auto shown = co_await run_blocking(brain.runtime.blocking_pool(), show);
        if (!shown) log_line("workflows", "notification not shown: " + shown.error());
    }
    co_return out(input_or_empty_object(call.scope));
}

// The rows in the order of the graph tool's enum.
constexpr NodeTypeRow kNodeTable[] = {
    {.type = "trigger.manual", .passes_input_through = true},
    {.type = "trigger.schedule", .passes_input_through = true},
    {.type = "trigger.webhook", .passes_input_through = true},
    {.type = "trigger.chat", .passes_input_through = true},
    {.type = "trigger.error", .passes_input_through = true},
    {.type = "ai.agent", .executor = run_agent_node},
    {.type = "ai.prompt", .executor = run_prompt_node},
    {.type = "browser.navigate", .executor = run_navigate_node},
    {.type = "browser.readPage", .executor = run_read_page_node},
    {.type = "browser.click", .executor = run_click_node},
    {.type = "browser.type", .executor = run_type_node},
    {.type = "browser.scroll", .executor = run_scroll_node},
    {.type = "browser.findText", .executor = run_find_text_node},
    {.type = "browser.wait", .executor = run_page_wait_node},
    {.type = "tool", .executor = run_tool_node, .uses_credentials = true},
    {.type = "mcp.tool", .executor = run_mcp_tool_node, .uses_credentials = true},
    {.type = "http.request", .executor = run_http_node, .uses_credentials = true},
    {.type = "logic.if", .executor = run_if_node},
    {.type = "logic.switch", .executor = run_switch_node},
    {.type = "logic.filter", .executor = run_filter_node},
    {.type = "transform.set", .executor = transform_set_node},
    {.type = "transform.code", .executor = transform_code_node},
    {.type = "transform.splitOut", .executor = transform_split_out_node},
    {.type = "transform.aggregate", .executor = transform_aggregate_node},
    {.type = "transform.sort", .executor = transform_sort_node},
    {.type = "transform.limit", .executor = transform_limit_node},
    {.type = "transform.removeDuplicates", .executor = transform_remove_duplicates_node},
    {.type = "transform.json", .executor = transform_json_node},
    {.type = "flow.merge", .passes_input_through = true, .joins_branches = true},
    {.type = "flow.forEach", .engine_step = EngineStep::for_each},
    {.type = "flow.wait", .executor = run_wait_node},
    {.type = "flow.noop", .passes_input_through = true},
    {.type = "flow.stop", .executor = run_stop_node},
    {.type = "flow.subworkflow", .engine_step = EngineStep::subworkflow},
    {.type = "flow.notify", .executor = run_notify_node},
    {.type = "note", .passes_input_through = true, .outside_flow = true},
};

constexpr NodeTypeRow kNoRow{};

}  // namespace

std::span<const NodeTypeRow> node_table() { return kNodeTable; }

const NodeTypeRow& node_type_row(std::string_view type) {
    for (const NodeTypeRow& row : kNodeTable)
        if (row.type == type) return row;
    return kNoRow;
}

bool is_trigger_type(std::string_view type) { return type.starts_with("trigger."); }

}  // namespace velmora
