#pragma once
// The window plugin's platform commands that are built: is_fullscreen, set_fullscreen and
// set_focus, each on the window that holds the calling web view. They run on the GTK thread.
#include <optional>
#include <string>

#include "shell/ipc/commands.hpp"

namespace velmora {

// The program's windows by label; implemented over the web shell.
class WindowControls {
public:
    virtual ~WindowControls() = default;
    // Nullopt when there is no such window.
    virtual std::optional<bool> is_fullscreen(const std::string& window) = 0;
    virtual bool set_fullscreen(const std::string& window, bool on) = 0;
    virtual bool set_focus(const std::string& window) = 0;
};

void add_window_commands(CommandTable& table, WindowControls& windows);

}  // namespace velmora
