#include "tools/desktop/desktop_tools.hpp"

#include <string>

#include "tools/desktop/clipboard_tools.hpp"
#include "tools/desktop/desktop_control_tools.hpp"
#include "tools/desktop/disk_file_tools.hpp"
#include "tools/desktop/shell_tools.hpp"

namespace velmora {

namespace {

Task<ToolOutput> fixed_answer(std::string text) { co_return ToolOutput{std::move(text), std::nullopt}; }

Task<ToolOutput> launch_app(Runtime& runtime, Json args) { co_return launch_app_tool(runtime, args); }

}  // namespace

// Each executor only forwards to a named coroutine: a capturing coroutine lambda stored here
// would keep its captures in the lambda, not in the frame of the call.
void add_desktop_tools(ToolRegistry& registry, Runtime& runtime, Clipboard& clipboard) {
    registry.add("run_command", [](Json args, Json) { return run_command_tool(std::move(args)); });
    registry.add("launch_app", [&runtime](Json args, Json) { return launch_app(runtime, std::move(args)); });
    registry.add("list_directory",
                 [&runtime](Json args, Json) { return list_directory_tool(runtime.blocking_pool(), std::move(args)); });
    registry.add("read_disk_file",
                 [&runtime](Json args, Json) { return read_disk_file_tool(runtime.blocking_pool(), std::move(args)); });
    registry.add("write_disk_file",
                 [&runtime](Json args, Json) { return write_disk_file_tool(runtime.blocking_pool(), std::move(args)); });
    registry.add("read_clipboard", [&clipboard](Json, Json) { return read_clipboard_tool(clipboard); });
    registry.add("set_clipboard",
                 [&clipboard](Json args, Json) { return set_clipboard_tool(clipboard, std::move(args)); });
    for (const auto& [name, answer] : desktop_control_answers())
        registry.add(std::string(name), [answer = std::string(answer)](Json, Json) { return fixed_answer(answer); });
}

}  // namespace velmora
