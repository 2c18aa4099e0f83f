#pragma once
// The shell's keyboard shortcuts. The main window takes them before whichever of its web views
// has the keyboard, so they work while a page has the focus as well as in the toolbar.
#include <optional>
#include <string>

#include "platform/web/web_shell.hpp"

namespace velmora {

// The shell command a key runs: "new-tab" (Ctrl+T), "close-tab" (Ctrl+W), "reload" (Ctrl+R,
// F5), "back" and "forward" (Alt+Left, Alt+Right), "zoom-in" (Ctrl++, Ctrl+=), "zoom-out"
// (Ctrl+-), "zoom-reset" (Ctrl+0) and "focus-address" (Ctrl+L); nothing for any other key.
std::optional<std::string> shell_shortcut(const KeyPress& key);

}  // namespace velmora
