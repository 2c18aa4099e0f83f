#pragma once
// Pictures of this computer's screen as JPEG: the X display's root window, read through
// GStreamer (ximagesrc, then scaled and encoded). This header is the seam: nothing of GStreamer
// or Xlib shows through it. Every call blocks; the caller runs it on a thread of its own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace velmora {

// Whether an X11 display can be read here: not a Wayland session, DISPLAY set, and the display
// answers. A Wayland desktop would need the desktop portal instead, which is not built.
bool x11_display_readable();

struct CapturedFrame {
    uint16_t width = 0;
    uint16_t height = 0;
    std::string jpeg;
};

class ScreenCapture {
public:
    struct Impl;

    // Starts reading the root window of $DISPLAY at most `fps` times a second, scaled (aspect
    // kept) so that its longer side is at most `size_limit`. The error is a sentence naming what
    // failed.
    static Result<std::unique_ptr<ScreenCapture>> open(uint32_t size_limit, uint32_t fps);
    explicit ScreenCapture(std::unique_ptr<Impl> impl);
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // The newest picture, encoded at `quality` (1..100; a change applies from the next picture
    // the encoder takes), waiting at most `limit` for one.
    Result<CapturedFrame> grab(uint32_t quality, std::chrono::milliseconds limit);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
