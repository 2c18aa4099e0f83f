#pragma once
// The smallest X11 window manager that can minimize, for whole-program tests of minimized
// windows: it takes over the display's root window, maps and places windows as they ask, unmaps
// a window that asks to be iconified (the ICCCM WM_CHANGE_STATE message that gtk_window_iconify
// sends) and maps it again when it asks to be shown. Runs on a thread of its own until it is
// destroyed; the session's display has no window manager otherwise.
#include <thread>

#include "util/result.hpp"

typedef struct _XDisplay Display;

namespace velmora::testing {

class MiniWindowManager {
public:
    MiniWindowManager() = default;
    ~MiniWindowManager();
    MiniWindowManager(const MiniWindowManager&) = delete;
    MiniWindowManager& operator=(const MiniWindowManager&) = delete;

    // Takes over $DISPLAY; fails when another window manager holds it.
    Result<void> start();

private:
    void run();

    Display* display_ = nullptr;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace velmora::testing
