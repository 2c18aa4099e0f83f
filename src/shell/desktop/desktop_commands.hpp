#pragma once
// The desktop's commands: the windows (open_options, focus_main_window, open_sidebar), what the
// program is (app_get_platform, app_get_version), the setup checklist (settings_health), all
// synchronous, the sign-in window (identity_launch) and the report's diagnostics copied to the
// clipboard (app_copy_diagnostics), asynchronous.
#include <optional>
#include <string>

#include "platform/desktop/popup_menu.hpp"

namespace velmora {

class Clipboard;
class CommandTable;
class SignInWindows;
class Store;

// What the commands need of the windows; the program's Desktop implements it. UI thread only.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    virtual void open_options_window(std::optional<std::string> section) = 0;
    virtual void focus_main_window() = 0;
    virtual void open_sidebar() = 0;
    // The main window's menu, with the tray menu's items, under the anchor (the menu button) or
    // at the pointer.
    virtual void open_app_menu(std::optional<MenuAnchor> anchor) = 0;
    virtual SignInWindows& sign_in_windows() = 0;
};

void add_desktop_commands(CommandTable& table, DesktopServices& desktop, Store& store, Clipboard& clipboard);

}  // namespace velmora
