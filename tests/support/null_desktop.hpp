#pragma once
// Windows that do nothing, for tests that register commands needing a desktop they never use.
#include <cstdlib>
#include <optional>
#include <string>

#include "shell/desktop/desktop_commands.hpp"

namespace velmora::testing {

struct NullDesktop : DesktopServices {
    void open_options_window(std::optional<std::string>) override {}
    void focus_main_window() override {}
    void open_sidebar() override {}
    void open_app_menu(std::optional<MenuAnchor>) override {}
    SignInWindows& sign_in_windows() override { std::abort(); }
};

}  // namespace velmora::testing
