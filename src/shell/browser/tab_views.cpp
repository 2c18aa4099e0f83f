#include "shell/browser/tab_views.hpp"

#include "platform/web/web_shell.hpp"
#include "shell/browser/page_bridge.hpp"
#include "shell/browser/tabs.hpp"

namespace velmora {

Result<void> add_tab_views(WebShell& shell, const std::string& window, TabViewHooks hooks) {
    const std::string tab_script = build_tab_script();
    for (int slot = 0; slot < kTabSlots; ++slot) {
        ViewSpec tab;
        tab.label = tab_label(slot);
        tab.url = "about:blank";
        // The tab strip shows its own error and crash pages and follows every load; no page in
        // a tab (the new-tab page's search field included) may lead it to a file or a script.
        tab.engine_error_pages = false;
        tab.navigation_filter = [](const std::string& url) { return !refused_tab_address(url); };
        tab.on_event = [slot, on_event = hooks.on_event](const ViewEvent& e) { on_event(slot, e); };
        if (hooks.open_window)
            tab.open_window = [slot, open = hooks.open_window](const std::string& url) { return open(slot, url); };
        tab.context_menu = hooks.context_menu;
        // Page bridge: the tab script and the page API live only in an isolated world, so the
        // page's own scripts can neither use the bridge nor answer in the tab script's place.
        tab.page_api_in_page_world = false;
        tab.isolated_worlds.push_back(IsolatedWorld{kContentWorld, {tab_script}, true});
        if (auto r = shell.add_child_view(window, tab, Rect{-32000, -32000, 900, 700}); !r) return r;
    }
    return {};
}

}  // namespace velmora
