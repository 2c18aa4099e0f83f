#pragma once
// The engine side of the built-in browser's web views, by label: what the tab strip asks of
// the eight tab web views (and of the side panel's placement). Callable from any thread: the
// program's implementation passes every call to the UI thread. A label that names no web view
// is skipped silently.
#include <functional>
#include <string>

#include "util/result.hpp"

namespace velmora {

// A picture of what a tab web view shows: a JPEG data URL in device pixels, and the view's own
// size in logical pixels (what the page's viewport is at zoom 1).
struct TabCapture {
    std::string data_url;
    int view_width = 0;
    int view_height = 0;
};
using TabCaptureDone = std::function<void(Result<TabCapture>)>;

class TabHost {
public:
    virtual ~TabHost() = default;

    virtual bool has_view(const std::string& label) const = 0;
    virtual void load_url(const std::string& label, const std::string& url) = 0;
    // Logical pixels inside the window "main".
    virtual void set_position(const std::string& label, double x, double y) = 0;
    virtual void set_size(const std::string& label, double w, double h) = 0;
    virtual void set_zoom(const std::string& label, double factor) = 0;
    virtual void stop_loading(const std::string& label) = 0;
    // Highlights the matches of the text in the page (wrapping around); find_stop clears them.
    virtual void find_text(const std::string& label, const std::string& text, bool case_sensitive) = 0;
    virtual void find_stop(const std::string& label) = 0;
    // Takes a picture of the visible area; `done` is called once, on any thread. A host without
    // pictures (or a label without a view) answers with the reason.
    virtual void capture_visible(const std::string& label, TabCaptureDone done) {
        (void)label;
        done(fail("the active tab is not available"));
    }
};

}  // namespace velmora
