#pragma once
// What the built-in browser remembers: the browsing history ("__history", newest visit first, at
// most 1000 entries) and the bookmarks ("__bookmarks", newest first). Both are lists in the
// "local" area, written without "storage-changed"; entries of another shape stay where they are
// and never match.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora {

class Store;
class BrowserEvents;

inline constexpr std::string_view kHistoryKey = "__history";
inline constexpr std::string_view kBookmarksKey = "__bookmarks";
inline constexpr size_t kHistoryLimit = 1000;
inline constexpr size_t kHistoryQueryLimit = 8;
inline constexpr size_t kBookmarkTitleLimit = 120;

// True when entry a goes before entry b: more visits, or as many and a later visit.
bool compare_history_entries(const Json& a, const Json& b);

// The items of a stored value when it is an array, else nothing.
std::vector<Json> list_items(const std::optional<Json>& value);

// The list after a visit of `url`: its entry (or a new one) first, with one more visit and the
// time; a non-empty title replaces the stored one.
std::vector<Json> record_visit(std::vector<Json> list, const std::string& url, const std::string& title,
                               uint64_t now);
void record_visit_in_place(std::vector<Json>& list, const std::string& url, const std::string& title, uint64_t now);
// Gives the newest entry of `url` the title its page reported. False when nothing changed.
bool retitle_visit(std::vector<Json>& list, const std::string& url, const std::string& title);
// At most eight entries matching the typed text (url or title, any ASCII letter case), most
// visited first; blank text gives the newest eight as stored.
std::vector<Json> query_history(const std::vector<Json>& list, std::string_view text);

// The list with the web page added first, unless it is there already or is no web page; `added`
// tells which.
std::vector<Json> add_bookmark(std::vector<Json> list, const std::string& url, const std::string& title,
                               uint64_t now, bool& added);
std::vector<Json> remove_bookmark(std::vector<Json> list, const std::string& url);

// The store side: read, change, write back. Called on the UI thread, which serialises them.
// A visit of a one-time login address (web_login.hpp) is not recorded.
std::vector<Json> read_store_list(const Store& store, std::string_view key);
void store_visit(Store& store, const std::string& url, const std::string& title);
void store_visit_title(Store& store, const std::string& url, const std::string& title);

// The IPC command bodies.
Json history_query(const Store& store, std::string_view text);
Json bookmark_list(const Store& store);
Json bookmark_add(Store& store, BrowserEvents& events, const std::string& url, const std::string& title);
Json bookmark_remove(Store& store, BrowserEvents& events, const std::string& url);

}  // namespace velmora
