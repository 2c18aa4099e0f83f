#include "shell/browser/shortcuts.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

KeyPress key(std::string name, bool ctrl, bool alt = false, bool shift = false) { return {std::move(name), ctrl, alt, shift}; }

TEST(ShellShortcuts, EachKeyRunsItsCommandAndNoOtherKeyDoes) {
    struct Case {
        KeyPress key;
        const char* command;  // null: no shortcut
    };
    const Case cases[] = {
        {key("t", true), "new-tab"},
        {key("T", true), "new-tab"},  // Caps Lock
        {key("w", true), "close-tab"},
        {key("r", true), "reload"},
        {key("F5", false), "reload"},
        {key("l", true), "focus-address"},
        {key("ArrowLeft", false, true), "back"},
        {key("ArrowRight", false, true), "forward"},
        {key("+", true, false, true), "zoom-in"},
        {key("=", true), "zoom-in"},
        {key("-", true), "zoom-out"},
        {key("0", true), "zoom-reset"},
        {key("t", false), nullptr},               // typing a letter
        {key("T", true, false, true), nullptr},   // Ctrl+Shift+T
        {key("t", true, true), nullptr},          // Ctrl+Alt+T
        {key("ArrowLeft", false), nullptr},       // moving the caret
        {key("ArrowLeft", true, true), nullptr},
        {key("F5", true), nullptr},
        {key("c", true), nullptr},                // copy stays the page's
        {key("", true), nullptr},
    };
    for (const auto& c : cases) {
        const auto got = shell_shortcut(c.key);
        const std::string what = c.key.key + (c.key.ctrl ? " ctrl" : "") + (c.key.alt ? " alt" : "") + (c.key.shift ? " shift" : "");
        if (c.command) EXPECT_EQ(got, std::optional<std::string>(c.command)) << what;
        else EXPECT_EQ(got, std::nullopt) << what;
    }
}

}  // namespace
}  // namespace velmora
