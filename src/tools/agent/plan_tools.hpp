#pragma once
// The two tools with which the model steers its own work: update_plan, the visible step plan of
// the current conversation ("plan:<conversation>", shown live by the side panel and consulted by
// the turn), and start_long_task, which asks for the goal to be handed over to long-task mode once
// the current turn ends. Both answer one text at once and never fail.
#include <memory>
#include <optional>
#include <string>

#include "tools/tool_registry.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

// One step of a plan as the model wrote it, made {"text", "status"}: the text trimmed and not
// empty, the status "done" or "active" when exactly that JSON text, else "pending". Nothing for a
// step without a text.
std::optional<Json> parse_plan_item(const Json& value);

// {steps}: the plan replaced whole, stored only while a run has a conversation, announced as the
// "plan" event either way.
std::string update_plan_tool(Brain& brain, const Json& args);

// {goal, requirements}: the pending long-task request replaced.
std::string start_long_task_tool(Brain& brain, const Json& args);

// update_plan and start_long_task. The brain is held weakly: the registry it is in belongs to it.
void add_plan_tools(ToolRegistry& registry, std::weak_ptr<Brain> brain);

}  // namespace velmora
