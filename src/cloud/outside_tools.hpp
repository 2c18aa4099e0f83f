#pragma once
// A tool call from outside this computer (the account cloud's mcp_call, a program on the local
// bridge) is held to the person's word before it takes the road of the agent's own calls:
//
// - "osAutomation" as every outside gate reads it (a value that is not a text is "ask"): "off"
//   refuses every tool; "ask" (and every text but "auto") asks about every call of a tool that
//   reads or acts on tabs, pages, memory, files, the stored lists or the desktop; "auto" asks
//   only about a risky call (its command or path, or a workflow that sends credentials or calls
//   out). The permission rules of no agent still deny, and where they would ask, this question
//   is theirs too: one question a call, never two.
// - The question names the tool and its target in words (call_words.hpp), on the side panel's
//   card or, with no panel, in a dialog, through the approval sequence; it holds for that one
//   call, and only while the tab it named still shows the same address.
// - A call that runs without a question leaves a line in the side panel (outside_notices.hpp).
//
// Then the call takes the agent's road (`run_tool_call`) with the rules of no agent and without
// the side panel's tool events.
#include <memory>
#include <string>

#include "brain/services.hpp"  // ToolResult
#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

// Who asks, for the question's and the line's words.
enum class OutsideCaller { account, bridge };

// Never fails: refusals and tool errors are the result's text. Cancelling the wait takes back an
// open question and abandons the tool where it waits.
Task<ToolResult> run_outside_tool_call(std::shared_ptr<Brain> brain, OutsideCaller caller, std::string name, Json args);

// How a tool's answer travels to an outside caller: its text as a JSON string, or {"content":
// text, "image": the image} when it came with one.
Json outside_tool_payload(const ToolResult& result);

}  // namespace velmora
