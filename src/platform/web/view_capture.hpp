#pragma once
// A picture of what a web view shows, taken by the engine (WebKit's snapshot of the visible
// area), as a JPEG data URL. GTK thread only.
#include <functional>
#include <string>

#include "util/result.hpp"

namespace velmora {

class WebShell;

struct ViewCapture {
    std::string data_url;  // "data:image/jpeg;base64,…", in device pixels
    int view_width = 0;    // the view's size in logical pixels
    int view_height = 0;
};

// The quality of the JPEG pictures the program makes.
inline constexpr int kCaptureJpegQuality = 70;

// Starts the capture; `done` is called once on the GTK thread, with the picture or the reason.
void capture_view(WebShell& shell, const std::string& label, std::function<void(Result<ViewCapture>)> done);

}  // namespace velmora
