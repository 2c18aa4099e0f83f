#include "support/mini_window_manager.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

namespace velmora::testing {

namespace {

std::atomic<bool> g_redirect_refused{false};

// Windows vanish while the manager handles their requests; that is no error for a test.
int on_x_error(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) g_redirect_refused = true;
    return 0;
}

void set_wm_state(Display* d, Window w, long state) {
    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    long data[2] = {state, None};
    XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(data), 2);
}

}  // namespace

MiniWindowManager::~MiniWindowManager() {
    if (thread_.joinable()) {
        const char stop = 1;
        (void)!::write(wake_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
    if (display_) XCloseDisplay(display_);
}

Result<void> MiniWindowManager::start() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return fail("the display could not be opened");
    XSetErrorHandler(on_x_error);
    g_redirect_refused = false;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(display_, False);
    if (g_redirect_refused) return fail("another window manager runs on this display");
    if (::pipe(wake_) != 0) return fail("pipe failed");
    thread_ = std::thread([this] { run(); });
    return {};
}

void MiniWindowManager::run() {
    const Atom change_state = XInternAtom(display_, "WM_CHANGE_STATE", False);
    for (;;) {
        while (XPending(display_)) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type == MapRequest) {
                XMapWindow(display_, e.xmaprequest.window);
                set_wm_state(display_, e.xmaprequest.window, NormalState);
            } else if (e.type == ConfigureRequest) {
                const XConfigureRequestEvent& r = e.xconfigurerequest;
                XWindowChanges changes{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
                XConfigureWindow(display_, r.window, static_cast<unsigned>(r.value_mask), &changes);
            } else if (e.type == ClientMessage && e.xclient.message_type == change_state &&
                       e.xclient.data.l[0] == IconicState) {
                set_wm_state(display_, e.xclient.window, IconicState);
                XUnmapWindow(display_, e.xclient.window);
            }
        }
        XFlush(display_);
        pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
    }
}

}  // namespace velmora::testing
