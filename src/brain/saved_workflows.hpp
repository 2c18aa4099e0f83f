#pragma once
// The user's saved step workflows (the "workflows" list of the "local" area): a name, an
// optional description and an ordered list of one-line instructions that the agent replays by
// reading them as a prompt. Not the visual workflow graphs, which the workflow engine runs.
//
// Two folders use the list: the agent's tools keep it (tools/agent/task_tools) and the side
// panel's workflow messages run one (workflows/panel/panel_messages). Neither may include the
// other, so the reading, the look-up and the replay text live here, in the brain both include.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velmora {

class Store;

inline constexpr std::string_view kSavedWorkflowsKey = "workflows";

// The stored array, or [] when the key is missing or holds anything else.
Json load_saved_workflows(const Store& store);

// A text lower-cased the way JavaScript's toLowerCase does it, which names are compared by: the
// full case mapping, so "İ" becomes "i̇" and a word-final "Σ" becomes "ς", the same in every
// locale. Invalid UTF-8 is kept as it is.
std::string full_lower_case(std::string_view text);

// Where in `list` the workflow that `id` or `name` picks out stands. A non-empty id picks the
// first entry whose "id" is exactly that JSON text, and when none has it the name is not
// consulted. Otherwise a non-empty name, trimmed, picks the first entry whose "name" (the empty
// text when it is not a JSON text) equals it once both are lower-cased.
std::optional<size_t> find_saved_workflow(const Json& list, const std::optional<std::string>& id,
                                          const std::optional<std::string>& name);

// The side panel's look-up: the first entry that is an object whose "id" equals the message's
// "id" as a JSON value, so the number 7 never finds the text "7". An entry or a message without
// "id" never matches.
std::optional<Json> find_saved_workflow(const Json& items, const Json& message);

// A copy of the entry find_saved_workflow picks out.
std::optional<Json> lookup_saved_workflow(const Json& list, const std::optional<std::string>& id,
                                          const std::optional<std::string>& name);

// The instruction that replays a saved workflow: its name, the description in brackets when it
// has one, then its steps numbered from 1, one a line.
std::string saved_workflow_prompt(const Json& workflow);

}  // namespace velmora
