#include "tools/desktop/clipboard_tools.hpp"

#include "tools/desktop/tool_arguments.hpp"

namespace velmora {

Task<ToolOutput> read_clipboard_tool(Clipboard& clipboard) {
    auto text = co_await clipboard.read_text();
    if (!text) co_return ToolOutput{"Could not read clipboard: " + text.error(), std::nullopt};
    if (text->empty()) co_return ToolOutput{"(clipboard empty)", std::nullopt};
    co_return ToolOutput{std::move(*text), std::nullopt};
}

Task<ToolOutput> set_clipboard_tool(Clipboard& clipboard, Json args) {
    auto set = co_await clipboard.set_text(desktop_tools::text_argument(args, "text"));
    if (!set) co_return ToolOutput{"Could not set clipboard: " + set.error(), std::nullopt};
    co_return ToolOutput{"Clipboard set.", std::nullopt};
}

}  // namespace velmora
