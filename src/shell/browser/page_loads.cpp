#include "shell/browser/page_loads.hpp"

#include "platform/log.hpp"
#include "platform/web/load_errors.hpp"
#include "shell/browser/history.hpp"
#include "shell/browser/url.hpp"
#include "shell/pages/builtin_pages.hpp"

namespace velmora {

namespace {

bool is_builtin(const std::string& url) { return url.starts_with("ql:"); }

}  // namespace

void PageLoads::on_tab_view_event(int slot, const ViewEvent& event) {
    if (slot < 0 || slot >= kTabSlots) return;
    switch (event.kind) {
        case ViewEvent::Kind::load_started: {
            bool changed = false;
            const auto tab = tabs_.update_tab_in_slot(slot, [&](TabRecord& t) {
                changed = !t.loading;
                t.loading = true;
            });
            if (tab && changed) tabs_.save_tab_session();
            break;
        }
        case ViewEvent::Kind::load_committed: committed(slot, event.url, true); break;
        case ViewEvent::Kind::url_changed: committed(slot, event.url, false); break;
        case ViewEvent::Kind::title_changed: title_changed(slot, event.title); break;
        case ViewEvent::Kind::load_finished: finished(slot); break;
        case ViewEvent::Kind::load_failed: failed(slot, event); break;
        case ViewEvent::Kind::crashed: crashed(slot); break;
        case ViewEvent::Kind::new_window: new_window(slot, event.url); break;
        case ViewEvent::Kind::close_requested: close_requested(slot); break;
        case ViewEvent::Kind::closed: break;  // the whole strip goes with its window
    }
}

std::optional<std::string> PageLoads::open_window(int slot, const std::string& url) {
    if (slot < 0 || slot >= kTabSlots) return std::nullopt;
    // Only a tab's page may open one: a free slot's view shows nothing of anyone's.
    if (!tabs_.update_tab_in_slot(slot, [](TabRecord&) {})) return std::nullopt;
    const auto opened = tabs_.open_tab_for_window(url);
    if (!opened) return std::nullopt;
    return tab_label(*opened);
}

void PageLoads::close_requested(int slot) {
    uint64_t id = 0;
    if (!tabs_.update_tab_in_slot(slot, [&](TabRecord& t) { id = t.id; })) return;
    record_pending_visit(slot);
    tabs_.remove_tab(id);
}

void PageLoads::committed(int slot, const std::string& url, bool starts_load) {
    if (url.empty()) return;
    bool moved = true;
    uint64_t id = 0;
    const auto tab = tabs_.update_tab_in_slot(slot, [&](TabRecord& t) {
        id = t.id;
        if (!starts_load && t.url == url) {
            moved = false;
            return;
        }
        const bool loading = t.loading;
        apply_reported_navigation(t, url);
        if (!starts_load) t.loading = loading;
    });
    if (!tab || !moved) return;
    // A load that was superseded before its title came still counts as a visit.
    record_pending_visit(slot);
    if (is_web_url(url)) {
        // A load's page reports its title soon: the visit waits for it, or for the load's end.
        // A page's own address change has no load to wait for.
        if (starts_load) pending_visit_[static_cast<size_t>(slot)] = url;
        else store_visit(store_, url, "");
    }
    Json change = starts_load ? Json{{"status", "loading"}, {"url", url}} : Json{{"url", url}};
    tabs_.publish_tab_update(Json{{"tabId", id}, {"changeInfo", std::move(change)}, {"tab", *tab}});
    tabs_.save_tab_session();
}

void PageLoads::title_changed(int slot, const std::string& title) {
    std::string url;
    bool changed = false;
    const auto tab = tabs_.update_tab_in_slot(slot, [&](TabRecord& t) {
        changed = t.title != title;
        t.title = title;
        url = t.url;
    });
    if (!tab) return;
    // A page whose title is the one the tab showed before still gives its waiting visit a title.
    const auto& pending = pending_visit_[static_cast<size_t>(slot)];
    if (!changed && !(pending && *pending == url)) return;
    if (!title.empty() && is_web_url(url)) visit_titled(slot, url, title);
    if (changed) tabs_.save_tab_session();
}

void PageLoads::visit_titled(int slot, const std::string& url, const std::string& title) {
    auto& pending = pending_visit_[static_cast<size_t>(slot)];
    if (pending && *pending == url) {
        pending.reset();
        store_visit(store_, url, title);
    } else {
        store_visit_title(store_, url, title);
    }
}

void PageLoads::record_pending_visit(int slot, const std::string& title) {
    if (auto url = std::exchange(pending_visit_[static_cast<size_t>(slot)], std::nullopt)) store_visit(store_, *url, title);
}

void PageLoads::on_page_report(int slot, const std::optional<std::string>& title,
                               const std::optional<std::string>& favicon) {
    if (slot < 0 || slot >= kTabSlots) return;
    std::string url;
    bool title_changed = false;
    bool changed = false;
    std::string new_title;
    const auto tab = tabs_.update_tab_in_slot(slot, [&](TabRecord& t) {
        if (title && t.title != *title) {
            t.title = *title;
            title_changed = changed = true;
        }
        if (favicon && t.favicon != *favicon) {
            t.favicon = *favicon;
            changed = true;
        }
        new_title = t.title;
        url = t.url;
    });
    if (!tab || !changed) return;
    if (title_changed && !new_title.empty() && is_web_url(url)) visit_titled(slot, url, new_title);
    tabs_.save_tab_session();
}

void PageLoads::finished(int slot) {
    record_pending_visit(slot);
    if (auto page = std::exchange(pending_error_page_[static_cast<size_t>(slot)], std::nullopt)) {
        // Opened only now: a load started while the failed one was still ending would be
        // cancelled by the engine's own clean-up.
        tabs_.webview_navigate(slot, *page);
        return;
    }
    uint64_t id = 0;
    const auto tab = tabs_.update_tab_in_slot(slot, [&](TabRecord& t) {
        id = t.id;
        t.loading = false;
    });
    if (!tab) return;
    tabs_.publish_tab_update(Json{{"tabId", id}, {"changeInfo", {{"status", "complete"}}}, {"tab", *tab}});
    tabs_.save_tab_session();
}

void PageLoads::failed(int slot, const ViewEvent& event) {
    std::string url = event.url;
    // A server's redirect to a script or a file fails under that address; the error page stands
    // for the address the load was for, so neither the address bar nor "Try again" leads there.
    if (refused_tab_address(url)) url = event.request_url;
    // A built-in page that fails gets no error page, or a broken scheme would loop.
    if (url.empty() || refused_tab_address(url) || is_builtin(url)) return;
    const LoadFailure failure = classify_load_failure(event.error_domain, event.error_code);
    if (!failure.show_error_page) return;
    if (!tabs_.update_tab_in_slot(slot, [](TabRecord&) {})) return;
    pending_error_page_[static_cast<size_t>(slot)] = error_page_url(url, failure.code, event.error_text);
}

void PageLoads::new_window(int slot, const std::string& url) {
    // Only a tab's page may open one: a free slot's view shows nothing of anyone's.
    if (!tabs_.update_tab_in_slot(slot, [](TabRecord&) {})) return;
    // A new tab as the new-tab command opens it; with all eight taken, the active tab goes there.
    if (auto opened = tabs_.create_tab(url, true); !opened)
        log_event("tabs", "a page could not open {} in a new tab: {}", url, opened.error());
}

void PageLoads::crashed(int slot) {
    std::string url;
    const auto tab = tabs_.update_tab_in_slot(slot, [&](TabRecord& t) { url = t.url; });
    if (!tab) return;
    record_pending_visit(slot);
    // A crash page that itself goes down stays down rather than reopening without end.
    if (url.starts_with("ql://localhost/crash")) return;
    pending_error_page_[static_cast<size_t>(slot)].reset();
    tabs_.webview_navigate(slot, crash_page_url(history_address(url)));
}

}  // namespace velmora
