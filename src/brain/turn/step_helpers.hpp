#pragma once
// Helpers the agent loop and the sub-agent loop share around each step: the compacted history
// sent to the model, signatures of tool calls with notes for repeated ones, and the person-like
// pause after page actions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "providers/reply.hpp"
#include "util/json.hpp"

namespace velmora {

inline constexpr size_t kToolResultChars = 4000;

// A tool's text in at most `limit` characters: whole when it fits, else as much of its beginning
// as fits before "\n…(N more chars truncated)", the count of what was left out. What a run keeps
// of a tool call (its conversation, the "tool_result" event) is this, so a large answer is
// dropped where it arrives. Taken by value: a text moved in ends here, not in the capacity of
// the part that is kept.
std::string cut_tool_text(std::string text, size_t limit = kToolResultChars);

// The copy of the conversation that goes to the next model call: every tool result's "content" as
// text of at most 4000 characters, images only in the two latest tool messages and the four latest
// user messages. The run's own list is left as it is.
Json tool_results_message(const Json& messages);

// The result a call gets instead of running when its arguments were cut off:
// {"id", "name", "content": kCutOffArgumentsText}; none for a call that may run. Both loops put
// it in the step's results in the call's place, so the call is never run with {} arguments.
std::optional<Json> cut_off_call_result(const ToolCall& call);

// "name|canonical arguments": object members sorted by key at every depth, no spaces; arguments
// that are neither an object nor an array count as {}.
std::string tool_call_signature(std::string_view name, const Json& args);

// The note appended to a tool result on the count-th identical call; empty below 2.
std::string repeat_call_note(std::string_view name, uint32_t count);

// Tools after which the loops pause like a person would.
bool is_paced_tool(std::string_view name);

// The pause length for the settings' "humanize"/"humanizeSpeed"; zero when pacing is off.
// `r` is uniform in [0, 1).
std::chrono::milliseconds humanize_target(const Json& settings, double r);

// Waits humanize_target(settings, random) in steps of `tick`, returning early once `stopped`
// answers true (it is asked at every wake-up, never while a lock is held here).
Task<void> humanize_pause(std::function<bool()> stopped, Json settings,
                          std::chrono::milliseconds tick = std::chrono::milliseconds(60));

}  // namespace velmora
