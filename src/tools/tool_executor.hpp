#pragma once
// Runs one tool by its exact name: an MCP server's tool first, then a built-in tool from the
// registry the setup step gave the brain, behind the system-action gate for the tools that act
// on the computer. No permission rules here: the tool call runner applies them before it calls
// this, and callers that the rules do not govern (the cloud's remote requests, the local agent
// bridge) call this directly; the gate applies to them all the same.
#include <memory>
#include <optional>
#include <string>

#include "platform/async/runtime.hpp"
#include "tools/tool_asker.hpp"
#include "tools/tool_registry.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

// Never fails: every failure is a text. `settings` are the caller's effective settings; without
// them they are read once for this execution. `shown_args`, when given, are what the system-action
// gate shows the user instead of the arguments themselves (which may hold a resolved secret).
// The gate's question goes through `asker` (the card when none).
Task<ToolOutput> execute_tool(std::shared_ptr<Brain> brain, std::string name, Json args,
                              std::optional<Json> settings = std::nullopt, std::optional<Json> shown_args = std::nullopt,
                              ToolAsker asker = {});

// Gives the brain its tools; the setup step calls it once the owning modules have registered.
void set_tool_registry(Brain& brain, std::shared_ptr<const ToolRegistry> registry);

}  // namespace velmora
