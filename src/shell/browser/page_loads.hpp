#pragma once
// What a tab web view reports about its page, applied to the tab strip:
//   load started    the tab shows it is loading;
//   load committed  the tab's address becomes the page's (the old one goes on the back list),
//                   a web page counts as a visit in the history, and "tab-updated" says
//                   {"status": "loading", "url"}; the visit is written once, when the page's
//                   title is known or else when the load ends;
//   address changed a page's own history.pushState or fragment move: the same as a commit, but
//                   no load is running ({"url"} only);
//   title changed   the tab's title, and the title of the history entry of that page;
//   load finished   "tab-updated" {"status": "complete"};
//   load failed     the built-in error page opens in that tab once the failed load has ended,
//                   for the address the load was for when it failed at a refused address;
//   crashed         the built-in crash page opens in that tab;
//   new window      the address opens in a new active tab (in the active tab when all eight
//                   are taken); a page's window goes into a free slot's web view, made again
//                   related to the opener's (open_window), so the two pages know each other;
//   close asked     a page closing the window a script opened closes its tab.
// A web view whose slot no tab holds is ignored. Every report arrives on the UI thread.
#include <array>
#include <optional>
#include <string>

#include "platform/web/web_shell.hpp"
#include "shell/browser/tabs.hpp"

namespace velmora {

class Store;

class PageLoads {
public:
    PageLoads(TabStrip& tabs, Store& store) : tabs_(tabs), store_(store) {}

    void on_tab_view_event(int slot, const ViewEvent& event);
    // A tab's page opens a window to `url`: the label of the web view of the new active tab
    // that takes it, or nothing (no tab in that slot, or all eight taken).
    std::optional<std::string> open_window(int slot, const std::string& url);
    // The page script's report of its title and icon (the page bridge). The load's "complete"
    // comes from the engine's load-finished report, so a report never sends another.
    // A member the report leaves out keeps its value.
    void on_page_report(int slot, const std::optional<std::string>& title,
                        const std::optional<std::string>& favicon);

private:
    void committed(int slot, const std::string& url, bool starts_load);
    void finished(int slot);
    void failed(int slot, const ViewEvent& event);
    void crashed(int slot);
    void title_changed(int slot, const std::string& title);
    void new_window(int slot, const std::string& url);
    void close_requested(int slot);
    // Writes the slot's visit still waiting for its title, with the title it has (maybe none).
    void record_pending_visit(int slot, const std::string& title = {});
    // A title for the page at `url`: its waiting visit is written with it, or its entry retitled.
    void visit_titled(int slot, const std::string& url, const std::string& title);

    TabStrip& tabs_;
    Store& store_;
    // The error page to open when the failed load of that slot has ended.
    std::array<std::optional<std::string>, kTabSlots> pending_error_page_;
    // The address of a committed load whose visit waits for the page's title: a history write
    // costs a read and a write of the whole list, so a navigation makes one, not two.
    std::array<std::optional<std::string>, kTabSlots> pending_visit_;
};

}  // namespace velmora
