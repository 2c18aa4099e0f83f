#include "shell/browser/shortcuts.hpp"

#include <string_view>

#include "util/text.hpp"

namespace velmora {

namespace {

struct Shortcut {
    std::string_view key;  // lower case for letters
    bool ctrl;
    bool alt;
    bool any_shift;  // "+" needs Shift on most layouts
    std::string_view command;
};

constexpr Shortcut kShortcuts[] = {
    {"t", true, false, false, "new-tab"},
    {"w", true, false, false, "close-tab"},
    {"r", true, false, false, "reload"},
    {"l", true, false, false, "focus-address"},
    {"F5", false, false, false, "reload"},
    {"ArrowLeft", false, true, false, "back"},
    {"ArrowRight", false, true, false, "forward"},
    {"+", true, false, true, "zoom-in"},
    {"=", true, false, true, "zoom-in"},
    {"-", true, false, false, "zoom-out"},
    {"0", true, false, false, "zoom-reset"},
};

}  // namespace

std::optional<std::string> shell_shortcut(const KeyPress& key) {
    // Caps Lock gives the capital letter without Shift; Ctrl+Shift+T is another shortcut.
    const std::string name = key.key.size() == 1 && !key.shift ? ascii_lower(key.key) : key.key;
    for (const auto& s : kShortcuts) {
        if (name != s.key || key.ctrl != s.ctrl || key.alt != s.alt) continue;
        if (key.shift && !s.any_shift) continue;
        return std::string(s.command);
    }
    return std::nullopt;
}

}  // namespace velmora
