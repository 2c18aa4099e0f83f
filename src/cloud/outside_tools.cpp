#include "cloud/outside_tools.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/rules/run_rules.hpp"
#include "cloud/approvals.hpp"
#include "cloud/outside_notices.hpp"
#include "cloud/remote_requests.hpp"
#include "settings/settings.hpp"
#include "shell/app_state.hpp"
#include "tools/call_words.hpp"
#include "tools/system_gate.hpp"
#include "tools/tool_asker.hpp"
#include "tools/tool_registry.hpp"
#include "tools/tool_runner.hpp"
#include "util/random_id.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

std::string text_member(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string_view asked_text(OutsideCaller caller) {
    if (caller == OutsideCaller::account) return "Your AI Velmora account asked to do this on this computer:\n\n";
    return "A program on this computer asked through the local bridge to do this:\n\n";
}

// One question about a call from outside, put through the approval sequence: the card shows the
// words as the whole question (so it reads as one), the dialog says who asks.
Task<bool> ask_about_call(std::shared_ptr<Brain> brain, OutsideCaller caller, std::string name, Json args,
                          std::string words, std::string host, std::string detail) {
    ApprovalPrompt prompt;
    prompt.notification_title = std::string(kApprovalTitle);
    prompt.notification_body = squash_whitespace(words, 120);
    prompt.dialog_text = std::string(asked_text(caller)) + words;
    if (!detail.empty()) prompt.dialog_text += "\n\n" + detail;
    prompt.dialog_title = "Allow this action?";
    prompt.confirm_button = "Allow";
    prompt.refuse_button = "Don't allow";
    Json action = tool_action(name, args, words + "?");
    if (!detail.empty()) action["detail"] = std::move(detail);
    prompt.action = std::move(action);
    prompt.host = host.empty() ? std::string("system") : std::move(host);
    auto sequence = run_approval_sequence(std::move(brain), std::move(prompt));
    co_return co_await std::move(sequence);
}

// A question the road still has (the settings changed between this gate and the road's own), in
// the same words as this gate's.
Task<ConfirmAnswer> ask_for_road(std::shared_ptr<Brain> brain, OutsideCaller caller, Json action, std::string host) {
    std::string name = text_member(action, "name");
    Json args = json_member_or_null(action, "args");
    std::string words = call_words(*brain, name, args).words;
    std::string detail = text_member(action, "detail");
    auto question = ask_about_call(std::move(brain), caller, std::move(name), std::move(args), std::move(words),
                                   std::move(host), std::move(detail));
    const bool approved = co_await std::move(question);
    co_return ConfirmAnswer{approved, false};
}

ToolAsker outside_asker(std::shared_ptr<Brain> brain, OutsideCaller caller) {
    // Not a coroutine itself: it only hands back the named coroutine's task.
    return [brain = std::move(brain), caller](Json action, std::string host, ConfirmOrigin) {
        return ask_for_road(brain, caller, std::move(action), std::move(host));
    };
}

Task<ConfirmAnswer> already_approved() { co_return ConfirmAnswer{true, false}; }

// After the person approved the call in words, the road's own questions about that very call
// (the rules', the system-action gate's) are answered by that approval.
ToolAsker approved_asker() {
    return [](Json, std::string, ConfirmOrigin) { return already_approved(); };
}

bool tool_exists(const Brain& brain, const std::string& name) {
    const std::shared_ptr<const ToolRegistry> registry = brain.tool_registry.copy();
    if (!registry) return false;
    if (registry->mcp_route() && registry->mcp_route()->has_tool(name)) return true;
    return registry->find(name) != nullptr;
}

// What a workflow tool says about a call that sends credentials or calls out; none otherwise.
std::optional<std::string> own_question(const Brain& brain, const std::string& name, const Json& args) {
    const std::shared_ptr<const ToolRegistry> registry = brain.tool_registry.copy();
    if (!registry) return std::nullopt;
    const ToolQuestion* question = registry->find_question(name);
    if (!question) return std::nullopt;
    return (*question)(args);
}

ToolResult answer(const ToolCall& call, std::string_view text) {
    return ToolResult{call.id, call.name, std::string(text), std::nullopt};
}

}  // namespace

Task<ToolResult> run_outside_tool_call(std::shared_ptr<Brain> brain, OutsideCaller caller, std::string name,
                                       Json args) {
    ToolCall call;
    call.id = new_uuid();
    call.name = std::move(name);
    call.args = args.is_null() ? Json::object() : std::move(args);

    ToolAsker asker = outside_asker(brain, caller);
    // An unknown name answers so on the road, and a rule that denies the call refuses it there in
    // its own words: neither is anything to ask about.
    const std::string site = tool_call_site(*brain, call.name, call.args);
    const PermissionAction rule = match_permission(permission_rules(*brain, RuleAgent::no_agent()), call.name, site);
    if (tool_exists(*brain, call.name) && rule != PermissionAction::deny) {
        const std::string mode = os_automation_outside_mode(load_settings(*brain->app.store));
        const std::optional<SystemAction> system = system_action_for(call.name, call.args);
        if (mode == kOsAutomationOff) co_return answer(call, kSystemControlOffText);
        // Waiting touches nothing, and the tools with a fixed answer do nothing an approval would
        // change.
        const bool touches = call.name != "wait" && !(system && !system->asks);
        const std::optional<std::string> detail = own_question(*brain, call.name, call.args);
        const bool risky = risky_call_args(call.args) || detail.has_value();
        const bool asks = rule == PermissionAction::ask || (touches && (mode != kOsAutomationAuto || risky));
        const CallWords words = call_words(*brain, call.name, call.args);
        if (asks) {
            std::string detail_text = detail.value_or(std::string());
            auto question =
                ask_about_call(brain, caller, call.name, call.args, words.words, site, std::move(detail_text));
            const bool approved = co_await std::move(question);
            if (!approved) co_return answer(call, system ? kSystemActionNotApprovedText : kNotApprovedText);
            if (!call_words_still_hold(*brain, call.name, call.args, words)) co_return answer(call, kPageChangedText);
            asker = approved_asker();
        } else {
            const std::string_view line = caller == OutsideCaller::account ? kAccountUsedLine : kBridgeUsedLine;
            tell_ran_unasked(*brain, line, words.words);
        }
    }
    auto run = run_tool_call(brain, std::move(call), std::nullopt, RuleAgent::no_agent(), false, std::move(asker));
    co_return co_await std::move(run);
}

Json outside_tool_payload(const ToolResult& result) {
    if (!result.image) return Json(result.text);
    Json payload = Json::object();
    payload["content"] = result.text;
    payload["image"] = *result.image;
    return payload;
}

}  // namespace velmora
