#pragma once
// One line per event on standard error, tagged with its component: "[store] write failed: …".
// The last lines are also kept in memory, so a person can copy them into a report.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmora {

// How many lines the memory keeps, and how long one kept line may be (longer ones are cut).
inline constexpr size_t kKeptLogLines = 200;
inline constexpr size_t kKeptLogLineBytes = 1000;

void log_line(std::string_view component, std::string_view text);

template <class... Args>
void log_event(std::string_view component, fmt::format_string<Args...> format, Args&&... args) {
    log_line(component, fmt::format(format, std::forward<Args>(args)...));
}

// The last `count` lines written (at most kKeptLogLines), oldest first, without their line feeds.
std::vector<std::string> recent_log_lines(size_t count);

}  // namespace velmora
