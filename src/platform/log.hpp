#pragma once
// One line per event on standard error, tagged with its component: "[store] write failed: …".
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velmora {

void log_line(std::string_view component, std::string_view text);

template <class... Args>
void log_event(std::string_view component, fmt::format_string<Args...> format, Args&&... args) {
    log_line(component, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velmora
