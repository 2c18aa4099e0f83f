#pragma once
// Registers the tools that act on the computer outside the browser: shell commands, programs,
// disk files, the clipboard and the desktop-control tools. The bodies do not ask the user: the
// tool executor passes every one of them through the system-action gate first.
#include "platform/async/runtime.hpp"
#include "platform/desktop/clipboard.hpp"
#include "tools/tool_registry.hpp"

namespace velmora {

void add_desktop_tools(ToolRegistry& registry, Runtime& runtime, Clipboard& clipboard);

}  // namespace velmora
