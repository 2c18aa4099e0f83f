#pragma once
// The shell page's window commands and the sign-in window, as IPC commands:
//   open_options, focus_main_window, open_sidebar, shell_open_app_menu, app_get_version
//   (synchronous) and identity_launch (asynchronous).
#include <optional>
#include <string>

namespace velmora {

class CommandTable;
class SignInWindows;

// What the commands need of the windows; the program's Desktop implements it. UI thread only.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    virtual void open_options_window(std::optional<std::string> section) = 0;
    virtual void focus_main_window() = 0;
    virtual void open_sidebar() = 0;
    virtual SignInWindows& sign_in_windows() = 0;
};

void add_desktop_commands(CommandTable& table);

}  // namespace velmora
