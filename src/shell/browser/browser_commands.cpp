#include "shell/browser/browser_commands.hpp"

#include <algorithm>

#include "platform/log.hpp"
#include "shell/app_state.hpp"
#include "shell/browser/browser.hpp"
#include "shell/browser/browser_events.hpp"
#include "shell/browser/downloads.hpp"
#include "shell/browser/history.hpp"
#include "shell/browser/page_bridge.hpp"
#include "shell/browser/tab_host.hpp"
#include "shell/desktop/desktop_commands.hpp"
#include "shell/events/theme.hpp"
#include "shell/ipc/commands.hpp"
#include "shell/store/store.hpp"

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

Result<Json> shell_run_command(Browser& b, const std::string& cmd, const std::function<void()>& open_settings) {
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
        if (open_settings) open_settings();
    } else b.events.publish_to_shell("app-command", Json(cmd));
    return Json();
}

namespace {

using A = ArgType;

// Tab ids are whole numbers from 1 on; a page may send any 64-bit integer. A negative one names
// no tab, like 0, so it reaches the same "no such tab" paths as an unknown id.
std::optional<uint64_t> tab_id_of(const CommandCall& call) {
    const auto id = call.opt_integer("tabId");
    if (!id) return std::nullopt;
    return *id < 0 ? 0 : static_cast<uint64_t>(*id);
}

// The refusal for a negative id names it as the page sent it.
std::optional<std::string> negative_tab_id(const CommandCall& call) {
    const auto id = call.opt_integer("tabId");
    if (id && *id < 0) return "There is no tab with the id " + std::to_string(*id) + ".";
    return std::nullopt;
}

// Named coroutine: the call lives in its frame for as long as the page takes to answer.
Task<Result<Json>> tabs_send_message_command(Browser* b, std::shared_ptr<CommandCall> call) {
    co_return co_await tabs_send_message(call->ctx.state, *b, *tab_id_of(*call), call->arg("message"));
}

Task<Result<Json>> tabs_capture_active_command(std::shared_ptr<CommandCall> call) {
    co_return co_await tabs_capture_active(call->ctx.state);
}

}  // namespace

void add_page_bridge_commands(CommandTable& t) {
    t.add_sync("page_bridge", {{"kind", A::Text}, {"payload", A::Any}}, [](CommandCall& call) {
        return page_bridge(call.ctx.state, call.origin, call.text("kind"), call.arg("payload"));
    });
    t.add_async("tabs_capture_active", {}, tabs_capture_active_command);
}

void add_browser_commands(CommandTable& t, Browser& b, DesktopServices& desktop) {
    const ArgSpec tab_id{"tabId", A::Integer};
    const ArgSpec optional_tab_id{"tabId", A::Integer, true};
    t.add_sync("tabs_create", {{"url", A::Text, true}, {"active", A::Boolean, true}}, [&b](CommandCall& call) {
        const Json& active = call.arg("active");
        return tabs_create(b, call.opt_text("url"),
                           active.is_boolean() ? std::optional<bool>(active.get<bool>()) : std::nullopt);
    });
    t.add_sync("tabs_query", {{"info", A::Any}}, [&b](CommandCall& call) -> Result<Json> {
        return b.tabs.query_tabs(call.arg("info"));
    });
    t.add_sync("tabs_get", {tab_id}, [&b](CommandCall& call) -> Result<Json> {
        return b.tabs.get_tab(*tab_id_of(call));
    });
    t.add_sync("tabs_update", {optional_tab_id, {"props", A::Any}}, [&b](CommandCall& call) {
        return tabs_update(b, tab_id_of(call), call.arg("props"));
    });
    t.add_sync("tabs_remove", {tab_id}, [&b](CommandCall& call) -> Result<Json> {
        b.tabs.remove_tab(*tab_id_of(call));
        return Json();
    });
    t.add_sync("tabs_switch", {tab_id}, [&b](CommandCall& call) -> Result<Json> {
        b.tabs.activate_tab(*tab_id_of(call));
        return Json();
    });
    t.add_sync("tabs_navigate", {optional_tab_id, {"url", A::Text}}, [&b](CommandCall& call) {
        return tabs_navigate(b, tab_id_of(call), call.text("url"));
    });
    t.add_sync("tabs_back", {optional_tab_id}, [&b](CommandCall& call) -> Result<Json> {
        b.tabs.tab_go_back_forward(tab_id_of(call), true);
        return Json();
    });
    t.add_sync("tabs_forward", {optional_tab_id}, [&b](CommandCall& call) -> Result<Json> {
        b.tabs.tab_go_back_forward(tab_id_of(call), false);
        return Json();
    });
    t.add_sync("tabs_reload", {optional_tab_id}, [&b](CommandCall& call) -> Result<Json> {
        b.tabs.reload_tab(tab_id_of(call));
        return Json();
    });
    t.add_sync("tabs_stop", {optional_tab_id}, [&b](CommandCall& call) -> Result<Json> {
        if (auto refused = negative_tab_id(call)) return fail(*refused);
        return tabs_stop(b, tab_id_of(call));
    });
    t.add_sync("tabs_find", {tab_id, {"text", A::Text}, {"opts", A::Any}}, [&b](CommandCall& call) -> Result<Json> {
        if (auto refused = negative_tab_id(call)) return fail(*refused);
        return tabs_find(b, *tab_id_of(call), call.text("text"), call.arg("opts"));
    });
    t.add_sync("tabs_find_stop", {tab_id}, [&b](CommandCall& call) -> Result<Json> {
        if (auto refused = negative_tab_id(call)) return fail(*refused);
        return tabs_find_stop(b, *tab_id_of(call));
    });
    t.add_sync("shell_ready", {}, [&b](CommandCall& call) {
        apply_theme(call.ctx.state);
        return shell_ready(b);
    });
    t.add_sync("shell_viewport", {{"browser", A::Any}, {"sidebar", A::Any}}, [&b](CommandCall& call) {
        return shell_viewport(b, call.arg("browser"), call.arg("sidebar"));
    });
    t.add_sync("shell_run_command", {{"cmd", A::Text}}, [&b, &desktop](CommandCall& call) {
        return shell_run_command(b, call.text("cmd"), [&desktop] { desktop.open_options_window(std::nullopt); });
    });
    // "anchor": the menu button's rectangle in the window, under which the menu opens.
    t.add_sync("shell_open_app_menu", {{"anchor", A::Any, true}}, [&desktop](CommandCall& call) -> Result<Json> {
        std::optional<MenuAnchor> anchor;
        if (auto r = parse_rect(call.arg("anchor")))
            anchor = MenuAnchor{static_cast<int>(r->x), static_cast<int>(r->y), static_cast<int>(r->w), static_cast<int>(r->h)};
        desktop.open_app_menu(anchor);
        return Json();
    });
    t.add_sync("history_query", {{"q", A::Text}}, [&b](CommandCall& call) { return history_query(b.store, call.text("q")); });
    t.add_sync("bookmark_list", {}, [&b](CommandCall&) { return bookmark_list(b.store); });
    t.add_sync("bookmark_add", {{"url", A::Text}, {"title", A::Text}}, [&b](CommandCall& call) {
        return bookmark_add(b.store, b.events, call.text("url"), call.text("title"));
    });
    t.add_sync("bookmark_remove", {{"url", A::Text}}, [&b](CommandCall& call) {
        return bookmark_remove(b.store, b.events, call.text("url"));
    });
    t.add_sync("download_open", {{"path", A::Text}, {"reveal", A::Boolean}}, [&b](CommandCall& call) {
        return download_open(b.downloads, b.opener, call.text("path"), call.flag("reveal"));
    });
    t.add_sync("open_external", {{"url", A::Text}}, [&b](CommandCall& call) { return open_external(b.opener, call.text("url")); });
    t.add_async("tabs_send_message", {{"tabId", A::Integer}, {"message", A::Any}},
                [b = &b](std::shared_ptr<CommandCall> call) { return tabs_send_message_command(b, std::move(call)); });
    add_page_bridge_commands(t);
}

}  // namespace velmora
