#pragma once
// The built-in browser's tab strip: at most eight tabs, each shown in one of the eight tab web
// views "tab-0".."tab-7" that start-up creates. A tab borrows a free slot; a closed tab's web
// view goes to about:blank and waits for the next tab. Only the active tab's web view sits in
// the browser area the shell page reports; the others are moved far off-screen.
//
// Back and forward use each tab's own two address lists, never the engine's history; the lists
// follow the addresses the web view reports (page_loads.hpp). The shell page draws the strip
// from "tabs-state"; "__session" keeps the open web pages for the next start.
//
// Every operation may be called from any thread. The one lock guards the state only: it is
// released before any web-view call, store write or event.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/async/channels.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class BrowserEvents;
class Store;
class TabHost;

inline constexpr int kTabSlots = 8;
inline constexpr std::string_view kSessionKey = "__session";
inline constexpr const char* kNoBrowserWindowText =
    "The browser window is closed, so no tab can be opened. Open AI Velmora's main window and try again.";
inline constexpr size_t kTabUpdateSlots = 64;

struct ViewportRect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
};

struct TabRecord {
    std::string url;
    std::string title;
    std::string favicon;
    std::vector<std::string> back;     // the most recent last
    std::vector<std::string> forward;  // the next one last
    uint64_t id = 0;
    int slot = 0;
    bool loading = true;
};

struct TabsState {
    std::optional<uint64_t> active;
    std::optional<ViewportRect> viewport;
    std::vector<TabRecord> tabs;  // in creation order
    std::array<bool, kTabSlots> slots{};
    uint64_t next_id = 1;
};

// "tab-{slot}", and back.
std::string tab_label(int slot);
std::optional<int> tab_slot_of(std::string_view label);

// {"id", "url", "display", "title", "favicon", "loading", "canGoBack", "canGoForward", "active"}
Json tab_to_json(const TabRecord& tab, bool active);

// {x, y, w, h} with four numbers, else nothing.
std::optional<ViewportRect> parse_rect(const Json& value);

// "__session": the display addresses of the web pages among the tabs (one-time login addresses
// left out) and the active one's place.
Json session_value(const TabsState& state);

// What the shell's start restores from a stored "__session": at most eight addresses and the
// position of the one to make active.
struct SessionRestore {
    std::vector<std::string> urls;
    size_t active = 0;
};
SessionRestore session_restore_plan(const std::optional<Json>& stored);

// A failure sentence for an address no tab may open (javascript:, file:), else nothing.
std::optional<std::string> refused_tab_address(std::string_view address);

// The address a list keeps for a tab's address: a built-in error or crash page stands for the
// address that failed, so going back or forward to it tries that address again.
std::string history_address(const std::string& url);

// How a reported navigation to `url` changes the record: the old address goes on the back
// list (unless it is empty, about:blank, or a built-in page standing in for the same address)
// and forward empties.
void apply_reported_navigation(TabRecord& tab, const std::string& url);

// One step back or forward through the tab's own lists: the entry to load, or nothing.
std::optional<std::string> step_tab_history(TabRecord& tab, bool back);

class TabStrip {
public:
    TabStrip(TabHost& host, Store& store, BrowserEvents& events, asio::any_io_executor executor);
    TabStrip(const TabStrip&) = delete;
    TabStrip& operator=(const TabStrip&) = delete;

    // The new tab's JSON; with all eight slots taken, a given url opens in the active tab and
    // the active tab's JSON (or null) is the answer. Refused addresses fail before anything.
    Result<Json> create_tab(std::optional<std::string> url, bool activate);
    // A page opened a window to `url`: a new active tab for it in a free slot, whose web view the
    // engine fills itself (nothing is loaded here). Nothing when all eight slots are taken.
    std::optional<int> open_tab_for_window(const std::string& url);
    // Opens the typed text in the target tab, or in a new active tab when there is none.
    Result<void> navigate_tab(std::optional<uint64_t> id, std::string_view url);
    // False when the tab has no entry that way (or there is no such tab): nothing loads.
    bool tab_go_back_forward(std::optional<uint64_t> id, bool back);
    void reload_tab(std::optional<uint64_t> id);
    void activate_tab(uint64_t id);
    void remove_tab(uint64_t id);
    // +1, -1, or 0 to reset; one counter for the whole program. Answers the factor applied.
    double zoom_active_tab(int step);

    Json query_tabs(const Json& info) const;  // an array
    Json get_tab(uint64_t id) const;          // null when no tab has that id
    std::optional<std::string> active_tab_label() const;
    std::optional<std::string> tab_webview(int slot) const;
    // The web view of the target tab: the id's tab, else the active one, else the first.
    // Nothing when there is no tab, or the id names none.
    std::optional<std::string> target_label(std::optional<uint64_t> id) const;
    bool has_tabs() const;
    TabsState snapshot() const;

    void webview_navigate(int slot, const std::string& url);
    void layout_tab_webviews();
    // Keeps "__session" in step with the strip (written only when what it keeps changed) and
    // tells the shell page "tabs-state": at once, or once per frame with a frame scheduler.
    void save_tab_session();

    // Runs a function on the GTK thread once what it is doing now is done. With one set, the
    // "tabs-state" events asked for meanwhile become one, built from the strip as it is by then;
    // the several reports of one navigation would otherwise each send the whole strip. Call
    // before the strip is used from other threads.
    using FrameScheduler = std::function<void(std::function<void()>)>;
    void set_frame_scheduler(FrameScheduler scheduler);
    // Sends the "tabs-state" a frame is waiting for now; nothing when none waits.
    void flush_tabs_state();
    void set_viewport(const ViewportRect& rect);

    // The tab-update channel: every "tab-updated" payload, without "seq".
    Broadcast<Json>& tab_updates() { return updates_; }
    // Sends a payload on the channel, then to the pages as "tab-updated".
    void publish_tab_update(Json payload);

    // For the page-load rules: the tab shown in a slot, changed under the lock. `fn` gets the
    // record and must not call back into the strip. Answers the tab's JSON afterwards, or nothing
    // when no tab has that slot.
    template <class F>
    std::optional<Json> update_tab_in_slot(int slot, F&& fn) {
        std::lock_guard lock(mutex_);
        for (auto& t : state_.tabs) {
            if (t.slot != slot) continue;
            std::forward<F>(fn)(t);
            return tab_to_json(t, state_.active == t.id);
        }
        return std::nullopt;
    }

private:
    const TabRecord* find_locked(uint64_t id) const;
    int free_slot_locked() const;  // -1 when all are taken
    uint64_t add_tab_locked(int slot, const std::string& address, bool activate);
    const TabRecord* target_locked(std::optional<uint64_t> id) const;
    TabRecord* target_locked(std::optional<uint64_t> id);

    TabHost& host_;
    Store& store_;
    BrowserEvents& events_;
    Broadcast<Json> updates_;
    std::atomic<int32_t> zoom_steps_{0};
    void publish_tabs_state();

    mutable std::mutex mutex_;
    TabsState state_;
    std::optional<Json> saved_session_;  // under mutex_
    bool tabs_state_due_ = false;        // under mutex_
    FrameScheduler frame_scheduler_;
    // Scheduled frames hold this weakly: a frame that comes after the strip is gone does nothing.
    std::shared_ptr<TabStrip*> self_ = std::make_shared<TabStrip*>(this);
};

}  // namespace velmora
