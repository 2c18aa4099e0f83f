#include "tools/browser/active_tab.hpp"

#include "shell/app_state.hpp"
#include "shell/browser/browser.hpp"

namespace velmora {

Json active_tab(const AppState& app) {
    if (!app.browser) return nullptr;
    const Json tabs = app.browser->tabs.query_tabs(Json{{"active", true}});
    if (!tabs.is_array() || tabs.empty()) return nullptr;
    return tabs.front();
}

}  // namespace velmora
