#pragma once
// A tool call from outside this computer (the account cloud's mcp_call, a program on the local
// bridge) takes the road of the agent's own calls, with the rules of no agent and without the
// side panel's tool events: the permission rules for the site it acts on and the system-action
// gate both ask through the approval sequence, the card's host being the call's own site
// ("system" for the tools that act on the computer), and every approval holds for that one call.
#include <memory>
#include <string>

#include "brain/services.hpp"  // ToolResult
#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

// Never fails: refusals and tool errors are the result's text. Cancelling the wait takes back an
// open question and abandons the tool where it waits.
Task<ToolResult> run_outside_tool_call(std::shared_ptr<Brain> brain, std::string name, Json args);

// How a tool's answer travels to an outside caller: its text as a JSON string, or {"content":
// text, "image": the image} when it came with one.
Json outside_tool_payload(const ToolResult& result);

}  // namespace velmora
