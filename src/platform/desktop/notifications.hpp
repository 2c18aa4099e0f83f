#pragma once
// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus). Callable from any thread; each call is one
// D-Bus round trip and blocks for at most the time limit, so a coroutine runs it on the blocking
// pool.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace velmora {

class DesktopNotifier {
public:
    explicit DesktopNotifier(std::string app_name = "AI Velmora",
                             std::chrono::milliseconds time_limit = std::chrono::seconds(5))
        : app_name_(std::move(app_name)), time_limit_(time_limit) {}

    // Shows one notification with the title as its summary; its id, or why it could not be shown.
    Result<uint32_t> show(std::string_view title, std::string_view body) const;

private:
    std::string app_name_;
    std::chrono::milliseconds time_limit_;
};

}  // namespace velmora
