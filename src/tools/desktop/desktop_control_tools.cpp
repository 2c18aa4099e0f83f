#include "tools/desktop/desktop_control_tools.hpp"

namespace velmora {

const std::vector<std::pair<std::string_view, std::string_view>>& desktop_control_answers() {
    static const std::vector<std::pair<std::string_view, std::string_view>> answers = {
        {"system_press_keys", "System keyboard control is only implemented on Windows."},
        {"system_type", "System keyboard control is only implemented on Windows."},
        {"system_click", "System mouse control is only implemented on Windows."},
        {"system_move_mouse", "System mouse control is only implemented on Windows."},
        {"manage_window", "Window management is only implemented on Windows."},
        {"list_windows", "Window listing is only implemented on Windows."},
        {"focus_window", "Window focus is only implemented on Windows."},
        {"screenshot_desktop", "Full-screen capture is only implemented on Windows."},
    };
    return answers;
}

}  // namespace velmora
