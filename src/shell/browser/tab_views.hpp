#pragma once
// The tab web views of the built-in browser: one per slot of the strip, inside a window.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace velmora {

class WebShell;
struct ContextMenuAsk;
struct ContextMenuEntry;
struct ViewEvent;

// What the tab views hand their owner, on the GTK thread, each with the view's slot.
struct TabViewHooks {
    // Every report of the engine.
    std::function<void(int slot, const ViewEvent&)> on_event;
    // A page opens a window: the label of the tab view that takes it (see ViewSpec::open_window).
    std::function<std::optional<std::string>(int slot, const std::string& url)> open_window;
    // The program's items of a tab's context menu.
    std::function<std::vector<ContextMenuEntry>(const ContextMenuAsk&)> context_menu;
};

// Adds the views `tab_label(0..kTabSlots-1)` to `window`, showing about:blank off screen until the
// strip places them. Each carries the tab script in its isolated world.
Result<void> add_tab_views(WebShell& shell, const std::string& window, TabViewHooks hooks);

}  // namespace velmora
