#pragma once
// The gate in front of every tool that acts on the computer outside the browser (commands, app
// launch, disk files, clipboard, keyboard, mouse, windows, desktop capture). It follows the
// "osAutomation" setting, read afresh on every call, and fails closed: "off" refuses, "auto" (or
// a non-text truthy value) runs, and "ask" or any other text asks the user first. A call from
// outside this computer (one that brings its own asker) is asked about under "auto" too when its
// command or path is risky.
//
// execute_tool applies it, by tool name, before a gated tool's body runs, whoever called the
// executor; the bodies never gate themselves.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "tools/tool_asker.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

inline constexpr std::string_view kSystemControlOffText =
    "System control is turned off. Enable it in Settings → Behavior → System control to allow this.";
inline constexpr std::string_view kSystemActionNotApprovedText =
    "The user did not approve this system action. Ask how to proceed.";

// One gated call: its action record {"name", "args", "label"} and whether the user is asked.
struct SystemAction {
    Json record;
    // False for the tools whose answer is a fixed text that approval cannot change: asking (or
    // offering "always") for them would only teach the user to approve blindly.
    bool asks = true;
};

// {"name", "args", "label"} in this order.
Json tool_action(std::string_view name, const Json& args, std::string label);

// The gated call for a tool name and its arguments; nothing for a tool the gate does not guard.
std::optional<SystemAction> system_action_for(std::string_view name, const Json& args);

// Nothing when the action may go ahead, else the refusal text that is the tool's whole answer.
// The question goes through `asker` (the card when none). Approve-always writes "osAutomation"
// "auto" into the stored settings and nothing else.
Task<std::optional<std::string>> gate_system_action(std::shared_ptr<Brain> brain, SystemAction action,
                                                    ToolAsker asker = {});

}  // namespace velmora
