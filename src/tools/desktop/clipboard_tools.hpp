#pragma once
// read_clipboard and set_clipboard on the desktop's clipboard.
#include "platform/desktop/clipboard.hpp"
#include "tools/tool_registry.hpp"
#include "util/json.hpp"

namespace velmora {

// The bodies; the caller has passed the system-action gate.
Task<ToolOutput> read_clipboard_tool(Clipboard& clipboard);
Task<ToolOutput> set_clipboard_tool(Clipboard& clipboard, Json args);

}  // namespace velmora
