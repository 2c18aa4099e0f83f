#include "cloud/outside_tools.hpp"

#include <utility>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/rules/run_rules.hpp"
#include "cloud/approvals.hpp"
#include "tools/tool_asker.hpp"
#include "tools/tool_runner.hpp"
#include "util/random_id.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

std::string text_member(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// One question of an outside call, put through the approval sequence.
Task<ConfirmAnswer> ask_from_outside(std::shared_ptr<Brain> brain, Json action, std::string host) {
    const std::string name = text_member(action, "name");
    const std::string label = text_member(action, "label");
    const std::string what = label.empty() ? name : label;
    ApprovalPrompt prompt;
    prompt.notification_title = "AI Velmora — approval needed";
    prompt.notification_body = squash_whitespace(what, 120);
    std::string where;
    if (host == "system") where = " on this computer";
    else if (!host.empty()) where = " on " + host;
    prompt.dialog_text = fmt::format("A request from outside this computer asks to use the tool {}{}.", name, where);
    if (!label.empty()) prompt.dialog_text += "\n\n" + label;
    prompt.dialog_title = "Allow this action?";
    prompt.confirm_button = "Allow";
    prompt.refuse_button = "Don't allow";
    prompt.action = std::move(action);
    prompt.host = std::move(host);
    const bool approved = co_await run_approval_sequence(std::move(brain), std::move(prompt));
    co_return ConfirmAnswer{approved, false};
}

ToolAsker outside_asker(std::shared_ptr<Brain> brain) {
    // Not a coroutine itself: it only hands back the named coroutine's task.
    return [brain = std::move(brain)](Json action, std::string host, ConfirmOrigin) {
        return ask_from_outside(brain, std::move(action), std::move(host));
    };
}

}  // namespace

Task<ToolResult> run_outside_tool_call(std::shared_ptr<Brain> brain, std::string name, Json args) {
    ToolCall call;
    call.id = new_uuid();
    call.name = std::move(name);
    call.args = std::move(args);
    ToolAsker asker = outside_asker(brain);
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
