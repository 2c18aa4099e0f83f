#pragma once
// The agent's memory for work across conversations: the user's to-do list ("tasks") and the
// library of saved step workflows ("workflows", brain/saved_workflows.hpp), kept by eight tools
// that each answer one text at once and never fail.
//
// Every change of a list is one atomic update of the stored value (Store::store_update),
// announced to the pages like any store write, so that tools of parallel sub-agents working on
// the same list lose nothing of each other's. An id is the prefix ("t" a task, "w" a workflow)
// and the base-36 text of its creation time; when another entry already has that id, the next
// millisecond that gives a free one is taken, so ids stay unique.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_registry.hpp"
#include "util/json.hpp"

namespace velmora {

class Store;
struct AppState;

inline constexpr std::string_view kTasksKey = "tasks";

// The stored "tasks" array, or [] when the key is missing or holds anything else.
Json load_tasks(const Store& store);

// Digits 0-9 then a-z, most significant first, without leading zeros; 0 gives "0".
std::string base36_text(uint64_t n);

// From values[cursor] on, the first element whose argument text (the empty text for a falsy
// value), trimmed, is not empty; `cursor` moves past it. Nothing once the array (or a value that
// is not one) has no more.
std::optional<std::string> next_step_text(const Json& values, size_t& cursor);

// `now` is the clock reading the new entry's id and times come from.
std::string add_task_tool(AppState& app, const Json& args, uint64_t now = now_ms());
std::string complete_task_tool(AppState& app, const Json& args);
std::string delete_task_tool(AppState& app, const Json& args);
std::string get_tasks_tool(const Store& store);

// Saving under a name that is already there (letter case aside) replaces that workflow's steps
// and description, keeping its id, name and creation time.
std::string save_workflow_tool(AppState& app, const Json& args, uint64_t now = now_ms());
std::string get_workflows_tool(const Store& store);
// The replay instruction of the workflow picked by "id" or "name" (saved_workflow_prompt).
std::string run_workflow_tool(const Store& store, const Json& args);
// Removes the one entry that "id" or "name" picks, whatever other entries share with it.
std::string delete_workflow_tool(AppState& app, const Json& args);

// The eight tools over the store of `app`.
void add_task_tools(ToolRegistry& registry, AppState& app);

}  // namespace velmora
