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
    AddressPolicy policy;  // named: a defaulted aggregate argument inside co_await is destroyed twice
    auto response = co_await http_request_node(call.brain, call.params, std::move(policy));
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

// ---- what the inspector edits, type by type ----

using K = ParamKind;

constexpr ParamChoice kTestChoices[] = {
    {"==", "is the same text as"},
    {"!=", "is not the same text as"},
    {"contains", "contains"},
    {"not_contains", "does not contain"},
    {"gt", "is greater than"},
    {"lt", "is less than"},
    {"gte", "is at least"},
    {"lte", "is at most"},
    {"startsWith", "starts with"},
    {"endsWith", "ends with"},
    {"truthy", "is set (not empty, 0 or false)"},
    {"falsy", "is empty, 0 or false"},
    {"regex", "matches the regular expression"},
};

constexpr std::string_view kLeftHelp = "Usually earlier data, such as {{input.status}}.";
constexpr std::string_view kRightHelp = "Text, a number or earlier data; not used by is set and is empty.";
constexpr std::string_view kTestHelp = "How the two values are compared.";

constexpr ParamChoice kScheduleModes[] = {{"interval", "Every few minutes"}, {"cron", "At the times of a cron expression"}};
constexpr NodeParam kScheduleParams[] = {
    {.name = "enabled", .label = "On", .kind = K::checkbox,
     .help = "The schedule starts runs only while this is ticked.", .default_json = "false"},
    {.name = "mode", .label = "Repeat", .kind = K::choice, .help = "How the start times are given.",
     .default_json = "\"interval\"", .choices = kScheduleModes},
    {.name = "everyMinutes", .label = "Every (minutes)", .kind = K::number,
     .help = "Minutes between runs, at least 1. The first run starts as soon as the schedule is on.",
     .default_json = "1", .shown_when = "mode=interval"},
    {.name = "cron", .label = "Cron expression", .kind = K::text,
     .help = "Minute, hour, day of month, month and weekday, such as 0 9 * * mon-fri for 9:00 on weekdays; "
             "@daily and @hourly work too.",
     .shown_when = "mode=cron"},
};

constexpr ParamChoice kHookMethods[] = {{"", "Any method"}, {"GET", "GET"},     {"POST", "POST"},
                                        {"PUT", "PUT"},     {"PATCH", "PATCH"}, {"DELETE", "DELETE"}};
constexpr ParamChoice kHookAnswers[] = {{"", "At once, before the run"}, {"lastNode", "After the run, with its result"}};
constexpr NodeParam kWebhookParams[] = {
    {.name = "path", .label = "Path", .kind = K::text,
     .help = "The address path requests are sent to, such as /new-order."},
    {.name = "method", .label = "Method", .kind = K::choice,
     .help = "The only request method accepted; any method when none is chosen.", .default_json = "\"\"",
     .choices = kHookMethods},
    {.name = "secret", .label = "Secret", .kind = K::text,
     .help = "When set, a request must carry it in the x-webhook-secret header or the secret query parameter."},
    {.name = "respond", .label = "Answer the request", .kind = K::choice,
     .help = "When the program that sent the request gets its answer.", .default_json = "\"\"", .choices = kHookAnswers},
};

constexpr ParamChoice kAnyWorkflow[] = {{"", "Any workflow"}};
constexpr NodeParam kErrorTriggerParams[] = {
    {.name = "workflowId", .label = "Watched workflow", .kind = K::workflow,
     .help = "The workflow whose failed runs start this one.", .choices = kAnyWorkflow},
};

constexpr NodeParam kAgentParams[] = {
    {.name = "instruction", .label = "Instruction", .kind = K::long_text,
     .help = "What the agent should do. Earlier data can be used, such as {{input.text}}."},
    {.name = "agent", .label = "Agent", .kind = K::text,
     .help = "The name of an agent such as build, plan or explore; the default agent when empty."},
};

constexpr NodeParam kPromptParams[] = {
    {.name = "prompt", .label = "Prompt", .kind = K::long_text,
     .help = "The question or task, such as Summarise {{input.text}}."},
    {.name = "system", .label = "System text", .kind = K::long_text,
     .help = "How the model should answer; when empty it is told to answer directly with just the output."},
};

constexpr std::string_view kIndexHelp = "The element's number as Read the page lists it.";
constexpr NodeParam kNavigateParams[] = {
    {.name = "url", .label = "Address", .kind = K::text, .help = "The page's address, such as https://example.com."},
};
constexpr NodeParam kClickParams[] = {
    {.name = "index", .label = "Element number", .kind = K::number, .help = kIndexHelp},
};
constexpr NodeParam kTypeParams[] = {
    {.name = "index", .label = "Element number", .kind = K::number, .help = kIndexHelp},
    {.name = "text", .label = "Text", .kind = K::text, .help = "What to type; earlier data can be used."},
};
constexpr ParamChoice kScrollDirections[] = {
    {"down", "Down"}, {"up", "Up"}, {"top", "To the top"}, {"bottom", "To the bottom"}};
constexpr NodeParam kScrollParams[] = {
    {.name = "direction", .label = "Direction", .kind = K::choice, .help = "Where the page moves.",
     .default_json = "\"down\"", .choices = kScrollDirections},
};
constexpr NodeParam kFindTextParams[] = {
    {.name = "query", .label = "Text to find", .kind = K::text, .help = "The words to look for on the page."},
};
constexpr NodeParam kPageWaitParams[] = {
    {.name = "seconds", .label = "Seconds", .kind = K::number, .help = "From 1 to 10.", .default_json = "1"},
};

constexpr std::string_view kArgsHelp =
    "The tool's arguments as a JSON object, such as {\"url\": \"{{input.url}}\"}.";
constexpr NodeParam kToolParams[] = {
    {.name = "tool", .label = "Tool name", .kind = K::text,
     .help = "The agent tool to call, such as open_tab, search_memory or run_command."},
    {.name = "args", .label = "Arguments", .kind = K::object, .help = kArgsHelp},
};
constexpr NodeParam kMcpToolParams[] = {
    {.name = "tool", .label = "Tool name", .kind = K::text, .help = "The tool's name as its MCP server lists it."},
    {.name = "args", .label = "Arguments", .kind = K::object, .help = kArgsHelp},
};

constexpr ParamChoice kHttpMethods[] = {{"GET", "GET"},       {"POST", "POST"}, {"PUT", "PUT"},
                                        {"PATCH", "PATCH"},   {"DELETE", "DELETE"}, {"HEAD", "HEAD"},
                                        {"OPTIONS", "OPTIONS"}};
constexpr ParamChoice kBodyTypes[] = {{"", "As written (JSON or text)"}, {"form", "Form fields, from a JSON object"}};
constexpr ParamChoice kAuthTypes[] = {
    {"", "None"}, {"bearer", "Bearer token"}, {"basic", "User name and password"}, {"header", "A header of its own"}};
constexpr ParamChoice kResponseFormats[] = {{"auto", "As the answer says"}, {"json", "JSON"}, {"text", "Text"}};
constexpr ParamChoice kPaginations[] = {{"", "One request"},
                                        {"page", "Page numbers"},
                                        {"cursor", "A cursor from each answer"},
                                        {"link", "The next link of each answer"}};
constexpr std::string_view kSecretHelp = "Best given as a saved credential, {{cred.name.field}}.";
constexpr NodeParam kHttpParams[] = {
    {.name = "method", .label = "Method", .kind = K::choice, .help = "The request method.",
     .default_json = "\"GET\"", .choices = kHttpMethods},
    {.name = "url", .label = "Address", .kind = K::text,
     .help = "Starts with http:// or https://. Addresses on this computer or the local network are refused unless "
             "allowed below."},
    {.name = "query", .label = "Query", .kind = K::object,
     .help = "Query parameters added to the address, as a JSON object such as {\"q\": \"{{input.term}}\"}."},
    {.name = "headers", .label = "Headers", .kind = K::object,
     .help = "Request headers as a JSON object. Put secrets in as {{cred.name.field}}, never as plain text."},
    {.name = "body", .label = "Body", .kind = K::long_text, .help = "Sent as written; never with GET or HEAD."},
    {.name = "bodyType", .label = "Body format", .kind = K::choice, .help = "How the body is sent.",
     .default_json = "\"\"", .choices = kBodyTypes},
    {.name = "auth.type", .label = "Sign-in", .kind = K::choice, .help = "How the request proves who sends it.",
     .default_json = "\"\"", .choices = kAuthTypes},
    {.name = "auth.token", .label = "Token", .kind = K::text, .help = kSecretHelp, .shown_when = "auth.type=bearer"},
    {.name = "auth.user", .label = "User name", .kind = K::text, .help = "The account's user name.",
     .shown_when = "auth.type=basic"},
    {.name = "auth.password", .label = "Password", .kind = K::text, .help = kSecretHelp,
     .shown_when = "auth.type=basic"},
    {.name = "auth.name", .label = "Header name", .kind = K::text, .help = "Such as X-Api-Key.",
     .shown_when = "auth.type=header"},
    {.name = "auth.value", .label = "Header value", .kind = K::text, .help = kSecretHelp,
     .shown_when = "auth.type=header"},
    {.name = "timeoutMs", .label = "Time limit (ms)", .kind = K::number,
     .help = "How long one request may take, from 1000 to 300000 milliseconds.", .default_json = "30000"},
    {.name = "responseFormat", .label = "Read the answer as", .kind = K::choice,
     .help = "How the body of the answer is read.", .default_json = "\"auto\"", .choices = kResponseFormats},
    {.name = "allowPrivate", .label = "Allow this computer and the local network", .kind = K::checkbox,
     .help = "Lets the request reach addresses such as 127.0.0.1 or 192.168.1.10.", .default_json = "false"},
    {.name = "pagination.mode", .label = "Pages", .kind = K::choice,
     .help = "Whether more pages are fetched after the first; their items are gathered in one list.",
     .default_json = "\"\"", .choices = kPaginations},
    {.name = "pagination.param", .label = "Page parameter", .kind = K::text,
     .help = "The query parameter that carries the page number or the cursor; page or cursor when empty.",
     .shown_when = "pagination.mode=page|cursor"},
    {.name = "pagination.startPage", .label = "First page number", .kind = K::number,
     .help = "The number of the first page.", .default_json = "1", .shown_when = "pagination.mode=page"},
    {.name = "pagination.itemsPath", .label = "Items path", .kind = K::text,
     .help = "Where the items are in each answer's body, such as data; a page without items ends the paging.",
     .shown_when = "pagination.mode=page"},
    {.name = "pagination.cursorPath", .label = "Cursor path", .kind = K::text,
     .help = "Where the next cursor is in each answer's body, such as meta.next.",
     .shown_when = "pagination.mode=cursor"},
    {.name = "pagination.maxPages", .label = "Most pages", .kind = K::number, .help = "At most 200.",
     .default_json = "20", .shown_when = "pagination.mode=page|cursor|link"},
};

constexpr NodeParam kIfParams[] = {
    {.name = "left", .label = "Value", .kind = K::expression, .help = kLeftHelp},
    {.name = "op", .label = "Test", .kind = K::choice, .help = kTestHelp, .default_json = "\"==\"",
     .choices = kTestChoices},
    {.name = "right", .label = "Compared with", .kind = K::expression, .help = kRightHelp},
};

constexpr ParamField kRuleFields[] = {
    {.name = "op", .label = "Test", .kind = K::choice, .help = kTestHelp, .choices = kTestChoices},
    {.name = "right", .label = "Compared with", .kind = K::expression, .help = kRightHelp},
    {.name = "output", .label = "Output name", .kind = K::text,
     .help = "The output this rule sends the input along; the rule's number from 0 when empty."},
};
constexpr NodeParam kSwitchParams[] = {
    {.name = "value", .label = "Value", .kind = K::expression, .help = "The value the rules test, such as {{input.kind}}."},
    {.name = "rules", .label = "Rules", .kind = K::list, .help = "Tried in order; no match sends the input along fallback.",
     .fields = kRuleFields, .add_label = "Add a rule"},
    {.name = "all", .label = "Follow every matching rule", .kind = K::checkbox,
     .help = "Otherwise only the first matching rule is followed.", .default_json = "false"},
};

constexpr ParamChoice kFilterModes[] = {{"value", "Once: let the input through when the test holds"},
                                        {"items", "Each item of a list: keep the items that pass"}};
constexpr NodeParam kFilterParams[] = {
    {.name = "mode", .label = "Test", .kind = K::choice, .help = "What the test is applied to.",
     .default_json = "\"value\"", .choices = kFilterModes},
    {.name = "left", .label = "Value", .kind = K::expression,
     .help = "Usually earlier data; for each item {{item}} is the item and {{index}} its position."},
    {.name = "op", .label = "Comparison", .kind = K::choice, .help = kTestHelp, .default_json = "\"==\"",
     .choices = kTestChoices},
    {.name = "right", .label = "Compared with", .kind = K::expression, .help = kRightHelp},
};

constexpr ParamField kAssignmentFields[] = {
    {.name = "name", .label = "Name", .kind = K::text, .help = "Later steps read it as {{vars.name}}."},
    {.name = "value", .label = "Value", .kind = K::expression, .help = "Text, or earlier data such as {{input.id}}."},
};
constexpr NodeParam kSetParams[] = {
    {.name = "assignments", .label = "Variables", .kind = K::list,
     .help = "Each variable gets its value; a row without a name is left out.", .default_json = "[]",
     .fields = kAssignmentFields, .add_label = "Add a variable"},
};

constexpr NodeParam kCodeParams[] = {
    {.name = "code", .label = "Code", .kind = K::code,
     .help = "The body of a JavaScript function of input, vars and env; what it returns is the output."},
};

constexpr std::string_view kFieldHelp = "A path in the input, such as data.items; the whole input when empty.";
constexpr NodeParam kSplitOutParams[] = {
    {.name = "field", .label = "Field", .kind = K::text, .help = kFieldHelp},
};
constexpr NodeParam kAggregateParams[] = {
    {.name = "field", .label = "List name", .kind = K::text,
     .help = "The name the list gets in the output; data when empty.", .default_json = "\"data\""},
    {.name = "pluck", .label = "Take only", .kind = K::text,
     .help = "A path in each item to keep instead of the whole item, such as id."},
};
constexpr ParamChoice kSortOrders[] = {{"asc", "Smallest first"}, {"desc", "Largest first"}};
constexpr NodeParam kSortParams[] = {
    {.name = "by", .label = "Sort by", .kind = K::text,
     .help = "A path in each item, such as price; the items themselves when empty."},
    {.name = "order", .label = "Order", .kind = K::choice, .help = "Numbers by value, text alphabetically.",
     .default_json = "\"asc\"", .choices = kSortOrders},
};
constexpr ParamChoice kLimitKeeps[] = {{"first", "The first ones"}, {"last", "The last ones"}};
constexpr NodeParam kLimitParams[] = {
    {.name = "max", .label = "How many", .kind = K::number, .help = "From 0 to 100000.", .default_json = "10"},
    {.name = "keep", .label = "Keep", .kind = K::choice, .help = "Which end of the list is kept.",
     .default_json = "\"first\"", .choices = kLimitKeeps},
};
constexpr NodeParam kRemoveDuplicatesParams[] = {
    {.name = "by", .label = "Compare by", .kind = K::text,
     .help = "A path in each item, such as id; whole items are compared when empty."},
};
constexpr ParamChoice kJsonModes[] = {{"parse", "JSON text to data"}, {"stringify", "Data to JSON text"}};
constexpr NodeParam kJsonParams[] = {
    {.name = "mode", .label = "Direction", .kind = K::choice, .help = "Which way the value is turned.",
     .default_json = "\"parse\"", .choices = kJsonModes},
    {.name = "field", .label = "Field", .kind = K::text,
     .help = "A path in the input to convert, such as body; the whole input when empty."},
};

constexpr ParamChoice kMergeModes[] = {{"append", "One list of everything"},
                                       {"combine", "One object of all the fields"},
                                       {"chooseBranch", "The first branch that brings something"}};
constexpr NodeParam kMergeParams[] = {
    {.name = "mode", .label = "Join as", .kind = K::choice, .help = "How the branches' values become one.",
     .default_json = "\"append\"", .choices = kMergeModes},
};
constexpr NodeParam kForEachParams[] = {
    {.name = "items", .label = "Items", .kind = K::expression,
     .help = "The list to go through, such as {{input.items}}; the input when empty."},
    {.name = "batchSize", .label = "Items at a time", .kind = K::number,
     .help = "How many items each round of the loop gets, from 1 to 1000.", .default_json = "1"},
};
constexpr NodeParam kWaitParams[] = {
    {.name = "seconds", .label = "Seconds", .kind = K::number, .help = "Up to 3600.", .default_json = "1"},
};
constexpr NodeParam kStopParams[] = {
    {.name = "error", .label = "Fail the run", .kind = K::checkbox,
     .help = "Otherwise only this branch ends, quietly.", .default_json = "false"},
    {.name = "message", .label = "Failure message", .kind = K::text,
     .help = "What the failed run says; when empty, that the workflow stopped with an error.", .shown_when = "error=true"},
};
constexpr ParamChoice kNoWorkflowChosen[] = {{"", "None chosen"}};
constexpr NodeParam kSubworkflowParams[] = {
    {.name = "graphId", .label = "Workflow", .kind = K::workflow, .help = "The saved workflow to run.",
     .choices = kNoWorkflowChosen},
    {.name = "name", .label = "Or its name", .kind = K::text, .help = "Used when no workflow is chosen above."},
    {.name = "input", .label = "Input", .kind = K::expression,
     .help = "What the workflow starts with, such as {{input.order}}; this step's input when empty."},
};
constexpr NodeParam kNotifyParams[] = {
    {.name = "title", .label = "Title", .kind = K::text, .help = "At most 120 characters.",
     .default_json = "\"Workflow\""},
    {.name = "message", .label = "Message", .kind = K::long_text,
     .help = "At most 500 characters; earlier data can be used, such as {{vars.total}}."},
};
constexpr NodeParam kNoteParams[] = {
    {.name = "text", .label = "Text", .kind = K::long_text, .help = "What the note says."},
};

// The rows in the order of the graph tool's enum.
constexpr NodeTypeRow kNodeTable[] = {
    {.type = "trigger.manual", .label = "Manual start", .group = "Start",
     .description = "Starts the workflow when you press Run.", .passes_input_through = true},
    {.type = "trigger.schedule", .label = "Schedule", .group = "Start",
     .description = "Starts the workflow on its own, every few minutes or at the times of a cron expression.",
     .params = kScheduleParams, .passes_input_through = true},
    {.type = "trigger.webhook", .label = "Webhook", .group = "Start",
     .description = "Starts the workflow when a program on this computer sends a request to the local webhook "
                    "server; the request becomes the input.",
     .params = kWebhookParams, .passes_input_through = true},
    {.type = "trigger.chat", .label = "Chat start", .group = "Start",
     .description = "Lets you run this workflow by its name from the chat.", .passes_input_through = true},
    {.type = "trigger.error", .label = "On failure", .group = "Start",
     .description = "Starts the workflow when a watched workflow's run fails; the input names the workflow, the "
                    "error and the run.",
     .params = kErrorTriggerParams, .passes_input_through = true},
    {.type = "ai.agent", .label = "AI agent", .group = "AI",
     .description = "Runs the agent with its browser and tools on an instruction; the output is its reply.",
     .params = kAgentParams, .executor = run_agent_node},
    {.type = "ai.prompt", .label = "AI prompt", .group = "AI",
     .description = "Asks the model once, without tools; the output is its answer.", .params = kPromptParams,
     .executor = run_prompt_node},
    {.type = "browser.navigate", .label = "Open a page", .group = "Browser",
     .description = "Opens an address in the browser.", .params = kNavigateParams, .executor = run_navigate_node},
    {.type = "browser.readPage", .label = "Read the page", .group = "Browser",
     .description = "Reads the page open in the browser, with its elements numbered.", .executor = run_read_page_node},
    {.type = "browser.click", .label = "Click", .group = "Browser",
     .description = "Clicks an element of the open page by its number.", .params = kClickParams,
     .executor = run_click_node},
    {.type = "browser.type", .label = "Type text", .group = "Browser",
     .description = "Types text into an element of the open page.", .params = kTypeParams, .executor = run_type_node},
    {.type = "browser.scroll", .label = "Scroll", .group = "Browser", .description = "Scrolls the open page.",
     .params = kScrollParams, .executor = run_scroll_node},
    {.type = "browser.findText", .label = "Find text", .group = "Browser",
     .description = "Looks for words on the open page.", .params = kFindTextParams, .executor = run_find_text_node},
    {.type = "browser.wait", .label = "Wait for the page", .group = "Browser",
     .description = "Gives the open page a few seconds to load or change.", .params = kPageWaitParams,
     .executor = run_page_wait_node},
    {.type = "tool", .label = "Agent tool", .group = "Tools and requests",
     .description = "Calls one of the agent's tools by its name.", .params = kToolParams, .executor = run_tool_node,
     .uses_credentials = true},
    {.type = "mcp.tool", .label = "MCP tool", .group = "Tools and requests",
     .description = "Calls a tool of a connected MCP server.", .params = kMcpToolParams,
     .executor = run_mcp_tool_node, .uses_credentials = true},
    {.type = "http.request", .label = "HTTP request", .group = "Tools and requests",
     .description = "Sends an HTTP request; the output holds the answer's status, headers and body.",
     .params = kHttpParams, .executor = run_http_node, .uses_credentials = true},
    {.type = "logic.if", .label = "If", .group = "Decisions",
     .description = "Sends its input along true or false, as a comparison comes out.", .params = kIfParams,
     .executor = run_if_node},
    {.type = "logic.switch", .label = "Switch", .group = "Decisions",
     .description = "Sends its input along the output of the rule that matches, or along fallback.",
     .params = kSwitchParams, .executor = run_switch_node},
    {.type = "logic.filter", .label = "Filter", .group = "Decisions",
     .description = "Lets its input through only when a test holds, or keeps the items of a list that pass it.",
     .params = kFilterParams, .executor = run_filter_node},
    {.type = "transform.set", .label = "Set variables", .group = "Data",
     .description = "Sets variables that later steps read as {{vars.name}}; the output holds them too.",
     .params = kSetParams, .executor = transform_set_node},
    {.type = "transform.code", .label = "Code", .group = "Data",
     .description = "Runs a JavaScript function body; what it returns is the output.", .params = kCodeParams,
     .executor = transform_code_node},
    {.type = "transform.splitOut", .label = "Split into items", .group = "Data",
     .description = "Takes a list out of the input to work on its items.", .params = kSplitOutParams,
     .executor = transform_split_out_node},
    {.type = "transform.aggregate", .label = "Gather items", .group = "Data",
     .description = "Rolls the items of a list into one object with the list and its count.",
     .params = kAggregateParams, .executor = transform_aggregate_node},
    {.type = "transform.sort", .label = "Sort", .group = "Data", .description = "Sorts the items of a list.",
     .params = kSortParams, .executor = transform_sort_node},
    {.type = "transform.limit", .label = "Limit", .group = "Data",
     .description = "Keeps only the first or the last few items of a list.", .params = kLimitParams,
     .executor = transform_limit_node},
    {.type = "transform.removeDuplicates", .label = "Remove duplicates", .group = "Data",
     .description = "Drops the items of a list that repeat an earlier one.", .params = kRemoveDuplicatesParams,
     .executor = transform_remove_duplicates_node},
    {.type = "transform.json", .label = "JSON", .group = "Data",
     .description = "Turns JSON text into data, or data into JSON text.", .params = kJsonParams,
     .executor = transform_json_node},
    {.type = "flow.merge", .label = "Merge", .group = "Flow",
     .description = "Waits for every incoming branch, then joins what they bring into one value.",
     .params = kMergeParams, .passes_input_through = true, .joins_branches = true},
    {.type = "flow.forEach", .label = "For each item", .group = "Flow",
     .description = "Runs the steps on its loop output once for each item, then goes on along done.",
     .params = kForEachParams, .engine_step = EngineStep::for_each},
    {.type = "flow.wait", .label = "Wait", .group = "Flow", .description = "Pauses the run for a while.",
     .params = kWaitParams, .executor = run_wait_node},
    {.type = "flow.noop", .label = "Pass on", .group = "Flow",
     .description = "Does nothing but pass its input on.", .passes_input_through = true},
    {.type = "flow.stop", .label = "Stop", .group = "Flow",
     .description = "Ends this branch quietly, or fails the whole run with a message.", .params = kStopParams,
     .executor = run_stop_node},
    {.type = "flow.subworkflow", .label = "Run a workflow", .group = "Flow",
     .description = "Runs another saved workflow inside this one and goes on with its output.",
     .params = kSubworkflowParams, .engine_step = EngineStep::subworkflow},
    {.type = "flow.notify", .label = "Notification", .group = "Flow",
     .description = "Shows a desktop notification and a notice in the side panel.", .params = kNotifyParams,
     .executor = run_notify_node},
    {.type = "note", .label = "Note", .group = "Notes",
     .description = "A note on the canvas for people reading the workflow; it never runs.", .params = kNoteParams,
     .passes_input_through = true, .outside_flow = true},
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

std::string_view param_kind_name(ParamKind kind) {
    switch (kind) {
        case ParamKind::text: return "text";
        case ParamKind::long_text: return "longText";
        case ParamKind::number: return "number";
        case ParamKind::checkbox: return "checkbox";
        case ParamKind::choice: return "choice";
        case ParamKind::expression: return "expression";
        case ParamKind::code: return "code";
        case ParamKind::object: return "object";
        case ParamKind::list: return "list";
        case ParamKind::workflow: return "workflow";
    }
    return "text";
}

}  // namespace velmora
