#pragma once
// The tab web views of the built-in browser: one per slot of the strip, inside a window.
#include <functional>
#include <string>

#include "util/result.hpp"

namespace velmora {

class WebShell;
struct ViewEvent;

// Adds the views `tab_label(0..kTabSlots-1)` to `window`, showing about:blank off screen until the
// strip places them. Each carries the tab script in its isolated world and hands every report of
// the engine to `on_event` with its slot (on the GTK thread).
Result<void> add_tab_views(WebShell& shell, const std::string& window,
                           std::function<void(int slot, const ViewEvent&)> on_event);

}  // namespace velmora
