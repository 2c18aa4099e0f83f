#pragma once
// The window plugin's controls over the web shell's windows (GTK thread only).
#include "shell/platform_commands/window_commands.hpp"

namespace velmora {

class WebShell;

class ShellWindows final : public WindowControls {
public:
    explicit ShellWindows(WebShell& shell) : shell_(shell) {}
    std::optional<bool> is_fullscreen(const std::string& window) override;
    bool set_fullscreen(const std::string& window, bool on) override;
    bool set_focus(const std::string& window) override;

private:
    WebShell& shell_;
};

}  // namespace velmora
