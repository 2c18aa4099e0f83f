#include "shell/browser/tabs.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/log.hpp"
#include "platform/web/load_errors.hpp"
#include "shell/browser/browser_events.hpp"
#include "shell/browser/tab_host.hpp"
#include "shell/browser/url.hpp"
#include "shell/pages/builtin_pages.hpp"
#include "shell/pages/web_login.hpp"
#include "shell/store/store.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr double kOffscreen = -32000;
constexpr ViewportRect kDefaultViewport{380, 88, 900, 700};
constexpr double kZoomStep = 1.2;

// A built-in error or crash page (they carry the address they stand for as "url=").
bool is_failure_page(std::string_view url) { return failure_page_target(url).has_value(); }

// An address needs a scheme to load; anything else is what URL parsers call relative.
std::optional<std::string> url_syntax_error(std::string_view url) {
    const size_t colon = url.find(':');
    bool scheme = colon != std::string_view::npos && colon > 0 && is_ascii_alpha(url[0]);
    for (size_t i = 1; scheme && i < colon; ++i)
        scheme = is_ascii_alnum(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.';
    if (!scheme) return "relative URL without a base";
    return std::nullopt;
}

}  // namespace

std::string tab_label(int slot) { return "tab-" + std::to_string(slot); }

std::optional<int> tab_slot_of(std::string_view label) {
    if (!label.starts_with("tab-") || label.size() != 5) return std::nullopt;
    const char c = label[4];
    if (c < '0' || c >= '0' + kTabSlots) return std::nullopt;
    return c - '0';
}

Json tab_to_json(const TabRecord& tab, bool active) {
    Json j = Json::object();
    j["id"] = tab.id;
    j["url"] = tab.url;
    j["display"] = display_url(tab.url);
    j["title"] = tab.title;
    j["favicon"] = tab.favicon;
    j["loading"] = tab.loading;
    j["canGoBack"] = !tab.back.empty();
    j["canGoForward"] = !tab.forward.empty();
    j["active"] = active;
    return j;
}

std::optional<ViewportRect> parse_rect(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    double out[4];
    const char* names[4] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; ++i) {
        const Json* m = json_member(value, names[i]);
        if (!m || !m->is_number()) return std::nullopt;
        out[i] = m->get<double>();
    }
    return ViewportRect{out[0], out[1], out[2], out[3]};
}

Json session_value(const TabsState& state) {
    Json tabs = Json::array();
    size_t active_index = 0;
    for (const auto& t : state.tabs) {
        const std::string display = display_url(t.url);
        // A one-time login is a credential until used: it never goes into the store file.
        if (!display.starts_with("http") || is_one_time_login_url(display)) continue;
        if (state.active == t.id) active_index = tabs.size();
        tabs.push_back(display);
    }
    Json out = Json::object();
    out["tabs"] = std::move(tabs);
    out["activeIndex"] = active_index;
    return out;
}

SessionRestore session_restore_plan(const std::optional<Json>& stored) {
    SessionRestore plan;
    if (!stored || !stored->is_object()) return plan;
    if (const Json* tabs = json_member(*stored, "tabs"); tabs && tabs->is_array())
        for (const auto& t : *tabs)
            if (t.is_string()) plan.urls.push_back(t.get<std::string>());
    if (plan.urls.size() > static_cast<size_t>(kTabSlots)) plan.urls.resize(kTabSlots);
    uint64_t index = 0;
    if (const Json* i = json_member(*stored, "activeIndex"); i && i->is_number_integer()) {
        if (i->is_number_unsigned()) index = i->get<uint64_t>();
        else if (i->get<int64_t>() >= 0) index = static_cast<uint64_t>(i->get<int64_t>());
    }
    if (!plan.urls.empty()) plan.active = static_cast<size_t>(std::min<uint64_t>(index, plan.urls.size() - 1));
    return plan;
}

std::optional<std::string> refused_tab_address(std::string_view address) {
    // Read the scheme the way the engine will: tabs and line breaks vanish anywhere, blanks and
    // control characters at the start do not count.
    std::string cleaned;
    for (char c : address)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    std::string_view s = cleaned;
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    if (starts_with_ascii_ci(s, "javascript:")) return "A tab cannot open a javascript: address.";
    if (starts_with_ascii_ci(s, "file:"))
        return "A tab cannot open a file: address; open the file from your file manager instead.";
    return std::nullopt;
}

std::string history_address(const std::string& url) {
    if (!is_failure_page(url)) return url;
    const std::string stands_for = display_url(url);
    // A page can make such an address itself; one standing for a script or a file stays the
    // page it is, so reload and going back never send the tab there.
    if (stands_for.empty() || stands_for == "about:blank" || refused_tab_address(stands_for)) return url;
    return stands_for;
}

void apply_reported_navigation(TabRecord& tab, const std::string& url) {
    if (tab.url != url && !tab.url.empty() && tab.url != "about:blank") {
        // An error or crash page shown for the tab's own address takes its place.
        const bool stands_in = is_failure_page(url) && display_url(url) == history_address(tab.url);
        if (!stands_in) {
            tab.back.push_back(history_address(tab.url));
            tab.forward.clear();
        }
    }
    tab.url = url;
    tab.loading = true;
}

std::optional<std::string> step_tab_history(TabRecord& tab, bool back) {
    auto& from = back ? tab.back : tab.forward;
    auto& to = back ? tab.forward : tab.back;
    if (from.empty()) return std::nullopt;
    std::string entry = std::move(from.back());
    from.pop_back();
    to.push_back(history_address(tab.url));
    tab.url = entry;
    return entry;
}

TabStrip::TabStrip(TabHost& host, Store& store, BrowserEvents& events, asio::any_io_executor executor)
    : host_(host), store_(store), events_(events), updates_(std::move(executor), kTabUpdateSlots) {}

const TabRecord* TabStrip::find_locked(uint64_t id) const {
    for (const auto& t : state_.tabs)
        if (t.id == id) return &t;
    return nullptr;
}

const TabRecord* TabStrip::target_locked(std::optional<uint64_t> id) const {
    if (id) return find_locked(*id);
    if (state_.active)
        if (const auto* t = find_locked(*state_.active)) return t;
    return state_.tabs.empty() ? nullptr : &state_.tabs.front();
}

TabRecord* TabStrip::target_locked(std::optional<uint64_t> id) {
    return const_cast<TabRecord*>(std::as_const(*this).target_locked(id));
}

Result<Json> TabStrip::create_tab(std::optional<std::string> url, bool activate) {
    const std::string address = url && !url->empty() ? normalise_url(*url) : std::string(kNewTabUrl);
    if (auto refused = refused_tab_address(address)) return fail(*refused);

    int slot = -1;
    uint64_t id = 0;
    std::optional<uint64_t> active;
    {
        std::lock_guard lock(mutex_);
        slot = free_slot_locked();
        // A tab is a web view: with the window that held them gone, there is none to open.
        if (slot >= 0 && !host_.has_view(tab_label(slot))) return fail(kNoBrowserWindowText);
        if (slot >= 0) id = add_tab_locked(slot, address, activate);
        active = state_.active;
    }
    if (slot < 0) {
        // The strip is full: the address goes to the active tab instead.
        if (url && active)
            if (auto r = navigate_tab(active, *url); !r) return fail(r.error());
        return active ? get_tab(*active) : Json();
    }
    webview_navigate(slot, address);
    layout_tab_webviews();
    save_tab_session();
    return get_tab(id);
}

int TabStrip::free_slot_locked() const {
    for (int i = 0; i < kTabSlots; ++i)
        if (!state_.slots[static_cast<size_t>(i)]) return i;
    return -1;
}

uint64_t TabStrip::add_tab_locked(int slot, const std::string& address, bool activate) {
    state_.slots[static_cast<size_t>(slot)] = true;
    const uint64_t id = state_.next_id++;
    TabRecord tab;
    tab.url = address;
    tab.id = id;
    tab.slot = slot;
    tab.loading = true;
    state_.tabs.push_back(std::move(tab));
    if (activate || !state_.active) state_.active = id;
    return id;
}

std::optional<int> TabStrip::open_tab_for_window(const std::string& url) {
    int slot = -1;
    {
        std::lock_guard lock(mutex_);
        slot = free_slot_locked();
        if (slot < 0 || !host_.has_view(tab_label(slot))) return std::nullopt;
        add_tab_locked(slot, url, true);
    }
    layout_tab_webviews();
    save_tab_session();
    return slot;
}

Result<void> TabStrip::navigate_tab(std::optional<uint64_t> id, std::string_view url) {
    const std::string address = normalise_url(url);
    if (auto refused = refused_tab_address(address)) return fail(*refused);
    std::optional<int> slot;
    {
        std::lock_guard lock(mutex_);
        if (const auto* t = target_locked(id)) slot = t->slot;
    }
    if (!slot) {
        auto created = create_tab(std::string(url), true);
        if (!created) return fail(created.error());
        return {};
    }
    webview_navigate(*slot, address);
    return {};
}

bool TabStrip::tab_go_back_forward(std::optional<uint64_t> id, bool back) {
    std::optional<std::string> entry;
    int slot = 0;
    {
        std::lock_guard lock(mutex_);
        auto* t = target_locked(id);
        if (!t) return false;
        entry = step_tab_history(*t, back);
        slot = t->slot;
    }
    if (!entry) return false;
    webview_navigate(slot, *entry);
    save_tab_session();
    return true;
}

void TabStrip::reload_tab(std::optional<uint64_t> id) {
    std::string url;
    int slot = 0;
    {
        std::lock_guard lock(mutex_);
        const auto* t = target_locked(id);
        if (!t) return;
        // Reloading an error or crash page tries the address that failed.
        url = history_address(t->url);
        slot = t->slot;
    }
    webview_navigate(slot, url);
}

void TabStrip::activate_tab(uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        if (find_locked(id)) state_.active = id;
    }
    layout_tab_webviews();
    save_tab_session();
}

void TabStrip::remove_tab(uint64_t id) {
    std::optional<int> freed;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(state_.tabs.begin(), state_.tabs.end(), [&](const TabRecord& t) { return t.id == id; });
        while (it != state_.tabs.end()) {
            freed = it->slot;
            state_.slots[static_cast<size_t>(it->slot)] = false;
            state_.tabs.erase(it);
            it = std::find_if(state_.tabs.begin(), state_.tabs.end(), [&](const TabRecord& t) { return t.id == id; });
        }
        if (freed && state_.active == id) {
            if (state_.tabs.empty()) state_.active.reset();
            else state_.active = state_.tabs.back().id;
        }
    }
    if (freed) webview_navigate(*freed, "about:blank");
    layout_tab_webviews();
    save_tab_session();
}

double TabStrip::zoom_active_tab(int step) {
    int32_t steps = 0;
    if (step == 0) zoom_steps_.store(0);
    else steps = zoom_steps_.fetch_add(step > 0 ? 1 : -1) + (step > 0 ? 1 : -1);
    const double factor = step == 0 ? 1.0 : std::pow(kZoomStep, steps);
    if (auto label = active_tab_label()) host_.set_zoom(*label, factor);
    return factor;
}

Json TabStrip::query_tabs(const Json& info) const {
    const Json* active = json_member(info, "active");
    const bool only_active = active && active->is_boolean() && active->get<bool>();
    Json out = Json::array();
    std::lock_guard lock(mutex_);
    for (const auto& t : state_.tabs) {
        const bool is_active = state_.active == t.id;
        if (only_active && !is_active) continue;
        out.push_back(tab_to_json(t, is_active));
    }
    return out;
}

Json TabStrip::get_tab(uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto* t = find_locked(id);
    return t ? tab_to_json(*t, state_.active == t->id) : Json();
}

std::optional<std::string> TabStrip::active_tab_label() const {
    std::lock_guard lock(mutex_);
    if (!state_.active) return std::nullopt;
    const auto* t = find_locked(*state_.active);
    return t ? std::optional<std::string>(tab_label(t->slot)) : std::nullopt;
}

std::optional<std::string> TabStrip::tab_webview(int slot) const {
    if (slot < 0 || slot >= kTabSlots) return std::nullopt;
    const std::string label = tab_label(slot);
    return host_.has_view(label) ? std::optional<std::string>(label) : std::nullopt;
}

std::optional<std::string> TabStrip::target_label(std::optional<uint64_t> id) const {
    std::lock_guard lock(mutex_);
    const auto* t = target_locked(id);
    return t ? std::optional<std::string>(tab_label(t->slot)) : std::nullopt;
}

bool TabStrip::has_tabs() const {
    std::lock_guard lock(mutex_);
    return !state_.tabs.empty();
}

TabsState TabStrip::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void TabStrip::webview_navigate(int slot, const std::string& url) {
    const std::string label = tab_label(slot);
    if (!host_.has_view(label)) return;
    if (auto error = url_syntax_error(url)) {
        log_event("tabs", "slot {} was asked to open an unparseable URL {}: {}", slot, url, *error);
        return;
    }
    if (is_blocked_port_url(url)) {
        host_.load_url(label, error_page_url(url, kBlockedPortCode, ""));
        return;
    }
    host_.load_url(label, url);
}

void TabStrip::layout_tab_webviews() {
    std::optional<int> active_slot;
    ViewportRect viewport = kDefaultViewport;
    {
        std::lock_guard lock(mutex_);
        if (state_.active)
            if (const auto* t = find_locked(*state_.active)) active_slot = t->slot;
        if (state_.viewport) viewport = *state_.viewport;
    }
    for (int slot = 0; slot < kTabSlots; ++slot) {
        const std::string label = tab_label(slot);
        if (!host_.has_view(label)) continue;
        if (active_slot == slot) {
            host_.set_position(label, viewport.x, viewport.y);
            host_.set_size(label, std::max(viewport.w, 1.0), std::max(viewport.h, 1.0));
        } else {
            host_.set_position(label, kOffscreen, kOffscreen);
        }
    }
}

void TabStrip::save_tab_session() {
    std::optional<Json> session;
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        Json now = session_value(state_);
        // Loading flags, titles and favicons change often and are not kept: most calls end here.
        if (!saved_session_ || !json_equal(*saved_session_, now)) {
            saved_session_ = now;
            session = std::move(now);
        }
        if (frame_scheduler_) {
            schedule = !tabs_state_due_;
            tabs_state_due_ = true;
        }
    }
    if (session) store_.store_set_key(kSessionKey, std::move(*session));
    if (!frame_scheduler_) {
        publish_tabs_state();
        return;
    }
    if (!schedule) return;
    frame_scheduler_([self = std::weak_ptr<TabStrip*>(self_)] {
        if (auto strip = self.lock()) (*strip)->flush_tabs_state();
    });
}

void TabStrip::set_frame_scheduler(FrameScheduler scheduler) { frame_scheduler_ = std::move(scheduler); }

void TabStrip::flush_tabs_state() {
    {
        std::lock_guard lock(mutex_);
        if (!std::exchange(tabs_state_due_, false)) return;
    }
    publish_tabs_state();
}

void TabStrip::publish_tabs_state() {
    Json tabs = Json::array();
    Json active_id;
    {
        std::lock_guard lock(mutex_);
        for (const auto& t : state_.tabs) tabs.push_back(tab_to_json(t, state_.active == t.id));
        if (state_.active) active_id = *state_.active;
    }
    events_.publish_to_shell("tabs-state", Json{{"tabs", std::move(tabs)}, {"activeId", std::move(active_id)}});
}

void TabStrip::set_viewport(const ViewportRect& rect) {
    {
        std::lock_guard lock(mutex_);
        state_.viewport = rect;
    }
    layout_tab_webviews();
}

void TabStrip::publish_tab_update(Json payload) {
    updates_.send(payload);
    events_.emit_to_pages("tab-updated", std::move(payload));
}

}  // namespace velmora
