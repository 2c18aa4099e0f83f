#pragma once
// The gate in front of every tool that acts on the computer outside the browser (commands, app
// launch, disk files, clipboard, keyboard, mouse, windows, desktop capture). It follows the
// "osAutomation" setting, read afresh on every call, and fails closed: "off" refuses, "auto" (or,
// for the agent's own calls, a non-text truthy value) runs, and "ask" or any other text asks the
// user first. A call from outside this computer (one that brings its own asker) reads a value
// that is not a text as "ask", and is asked about under "auto" too when its command or path is
// risky.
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

// A write through a symbolic link lands on the link's target: the file that will really change
// when it is another than the path asked for, else nothing.
std::optional<std::string> write_link_target(const std::string& path);

// Whether a call's command, working folder or path is risky (risk_patterns.hpp): a call from
// outside this computer is asked about then even where System control lets calls through,
// exactly as the cloud's own command and file requests are.
bool risky_call_args(const Json& args);

// Nothing when the action may go ahead, else the refusal text that is the tool's whole answer.
// The question goes through `asker` (the card when none). Approve-always writes "osAutomation"
// "auto" into the stored settings and nothing else.
Task<std::optional<std::string>> gate_system_action(std::shared_ptr<Brain> brain, SystemAction action,
                                                    ToolAsker asker = {});

}  // namespace velmora
