#pragma once
// The built-in tools offered to the model, and the list they are joined into. The definitions
// are fixed: the same on every call whatever the settings, the agent or the platform (whether a
// tool may run is decided when it is called, not by leaving it out here).
#include "util/json.hpp"

namespace velmora {

// The 39 browser and agent tools, read_page first and start_long_task last: page and tab tools
// interleaved with the task, workflow, memory, plan, sub-agent and long-task tools.
Json browser_tool_definitions();

// The 15 tools that act on the computer outside the browser, run_command first and
// set_clipboard last.
Json desktop_tool_definitions();

// The browser tools, the desktop tools, then the MCP servers' definitions as given: joined end to
// end, nothing sorted, merged or removed. An argument that is not an array adds nothing.
Json joined_tool_definitions(const Json& mcp_definitions);

}  // namespace velmora
