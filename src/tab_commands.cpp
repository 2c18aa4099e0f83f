#include "tab_commands.hpp"

#include <algorithm>

#include "browser.hpp"
#include "browser_events.hpp"
#include "platform/log.hpp"
#include "store.hpp"
#include "tab_host.hpp"

namespace velmora {

namespace {

Result<std::string> label_of(Browser& b, std::optional<uint64_t> tab_id) {
    if (auto label = b.tabs.target_label(tab_id)) return *label;
    if (tab_id) return fail("There is no tab with the id " + std::to_string(*tab_id) + ".");
    return fail("There is no open tab.");
}

}  // namespace

Result<Json> tabs_create(Browser& b, std::optional<std::string> url, std::optional<bool> active) {
    return b.tabs.create_tab(std::move(url), active.value_or(true));
}

Result<Json> tabs_update(Browser& b, std::optional<uint64_t> tab_id, const Json& props) {
    if (const Json* url = json_member(props, "url"); url && url->is_string())
        if (auto r = b.tabs.navigate_tab(tab_id, url->get_ref<const std::string&>()); !r) return fail(r.error());
    if (const Json* active = json_member(props, "active"); active && active->is_boolean() && active->get<bool>() && tab_id)
        b.tabs.activate_tab(*tab_id);
    return tab_id ? b.tabs.get_tab(*tab_id) : Json();
}

Result<Json> tabs_navigate(Browser& b, std::optional<uint64_t> tab_id, const std::string& url) {
    if (auto r = b.tabs.navigate_tab(tab_id, url); !r) return fail(r.error());
    return Json();
}

Result<Json> tabs_stop(Browser& b, std::optional<uint64_t> tab_id) {
    auto label = label_of(b, tab_id);
    if (!label) return fail(label.error());
    b.host.stop_loading(*label);
    return Json();
}

Result<Json> tabs_find(Browser& b, uint64_t tab_id, const std::string& text, const Json& opts) {
    auto label = label_of(b, tab_id);
    if (!label) return fail(label.error());
    if (text.empty()) {
        b.host.find_stop(*label);
        return Json();
    }
    const Json* cs = json_member(opts, "caseSensitive");
    b.host.find_text(*label, text, cs && cs->is_boolean() && cs->get<bool>());
    return Json();
}

Result<Json> tabs_find_stop(Browser& b, uint64_t tab_id) {
    auto label = label_of(b, tab_id);
    if (!label) return fail(label.error());
    b.host.find_stop(*label);
    return Json();
}

Result<Json> shell_ready(Browser& b) {
    if (b.apply_theme) b.apply_theme();
    if (b.tabs.has_tabs()) {
        b.tabs.save_tab_session();
        return Json();
    }
    const SessionRestore plan = session_restore_plan(b.store.store_read(kSessionKey));
    if (plan.urls.empty()) {
        if (auto r = b.tabs.create_tab(std::nullopt, true); !r) log_event("tabs", "could not open a new tab: {}", r.error());
        return Json();
    }
    for (size_t i = 0; i < plan.urls.size(); ++i) {
        // A stored address that no tab may open is skipped; the others still come back.
        if (auto r = b.tabs.create_tab(plan.urls[i], i == plan.active); !r)
            log_event("tabs", "could not restore a tab: {}", r.error());
    }
    return Json();
}

Result<Json> shell_viewport(Browser& b, const Json& browser, const Json& sidebar) {
    if (auto rect = parse_rect(sidebar); rect && b.host.has_view("sidebar")) {
        b.host.set_position("sidebar", rect->x, rect->y);
        b.host.set_size("sidebar", std::max(rect->w, 0.0), std::max(rect->h, 0.0));
    }
    if (auto rect = parse_rect(browser)) b.tabs.set_viewport(*rect);
    return Json();
}

Result<Json> shell_run_command(Browser& b, const std::string& cmd) {
    if (cmd == "back") b.tabs.tab_go_back_forward(std::nullopt, true);
    else if (cmd == "forward") b.tabs.tab_go_back_forward(std::nullopt, false);
    else if (cmd == "reload") b.tabs.reload_tab(std::nullopt);
    else if (cmd == "new-tab") {
        if (auto r = b.tabs.create_tab(std::nullopt, true); !r) return fail(r.error());
    } else if (cmd == "close-tab") {
        const Json active = b.tabs.query_tabs(Json{{"active", true}});
        if (!active.empty()) b.tabs.remove_tab(active[0]["id"].get<uint64_t>());
    } else if (cmd == "zoom-in") b.tabs.zoom_active_tab(1);
    else if (cmd == "zoom-out") b.tabs.zoom_active_tab(-1);
    else if (cmd == "zoom-reset") b.tabs.zoom_active_tab(0);
    else if (cmd == "settings") {
        if (b.open_settings) b.open_settings();
    } else b.events.publish_to_shell("app-command", Json(cmd));
    return Json();
}

}  // namespace velmora
