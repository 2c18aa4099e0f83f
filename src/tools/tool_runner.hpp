#pragma once
// One tool call the model asked for, on behalf of an agent turn, a sub-agent or a workflow node:
// the permission rules for the tool on the site it will act on, the user's confirmation when the
// rules ask, then the tool itself through execute_tool, reported to the side panel as "tool"
// and "tool_result".
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brain/rules/run_rules.hpp"
#include "brain/services.hpp"  // ToolResult
#include "platform/async/runtime.hpp"
#include "providers/reply.hpp"  // ToolCall: its args null are passed to the tool as {}
#include "tools/tool_asker.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;


inline constexpr std::string_view kNotApprovedText =
    "The user did not approve this action. Ask the user how to proceed.";
inline constexpr std::string_view kRejectedByUserText = "Rejected by user";
inline constexpr std::string_view kPageChangedText = "The page changed while waiting for your answer.";
inline constexpr std::string_view kStoppedByUserText = "Stopped by the user.";
inline constexpr std::string_view kToolFailedText = "The tool failed without an answer.";

// Never fails: refusals are results too. `emit_events` false (workflow nodes) sends neither
// "tool" nor "tool_result"; a question to the user is still shown. Approve-always on a site adds
// that site as "auto" to "sitePermissions" in one store update. Inside a run, a stop ends the
// call at once with kStoppedByUserText (the "tool_result" event says "stopped"), the tool is
// cancelled and its late answer dropped.
//
// Every question of the call (the rules' and the system-action gate's) goes through `asker`;
// none means the side panel's card. A call with an asker of its own comes from outside this
// computer and is no part of the agent's run: the run's stop does not end it (its caller
// cancels it on its own road).
Task<ToolResult> run_tool_call(std::shared_ptr<Brain> brain, ToolCall call, std::optional<Json> settings,
                               RuleAgent agent, bool emit_events, ToolAsker asker = {});

// The site a call acts on, from the address the tool itself will use: the target of navigate
// and open_tab, the named tab of close_tab, the active tab for the other page tools; "" for
// tools without a site.
std::string tool_call_site(const Brain& brain, std::string_view tool, const Json& args);

// The label of the element click, fill and select_option target, from the last page reading.
std::string tool_call_label(const Brain& brain, std::string_view tool, const Json& args);

}  // namespace velmora
