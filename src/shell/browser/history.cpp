#include "shell/browser/history.hpp"

#include <algorithm>
#include <limits>

#include "shell/browser/browser_events.hpp"
#include "shell/browser/url.hpp"
#include "shell/pages/web_login.hpp"
#include "shell/store/store.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

// A member that is an integer a signed 64-bit number can hold.
std::optional<int64_t> int_member(const Json& entry, std::string_view key) {
    const Json* v = json_member(entry, key);
    if (!v) return std::nullopt;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(v->get<uint64_t>());
    return std::nullopt;
}

int64_t visits_of(const Json& entry) { return int_member(entry, "visits").value_or(1); }
int64_t ts_of(const Json& entry) { return int_member(entry, "ts").value_or(0); }

bool has_url(const Json& entry, const std::string& url) {
    const Json* u = json_member(entry, "url");
    return u && u->is_string() && u->get_ref<const std::string&>() == url;
}

std::string text_member_lower(const Json& entry, std::string_view key) {
    const Json* v = json_member(entry, key);
    return v && v->is_string() ? ascii_lower(v->get_ref<const std::string&>()) : std::string();
}

Json to_array(std::vector<Json> items) {
    Json out = Json::array();
    for (auto& item : items) out.push_back(std::move(item));
    return out;
}

}  // namespace

bool compare_history_entries(const Json& a, const Json& b) {
    const int64_t va = visits_of(a), vb = visits_of(b);
    if (va != vb) return va > vb;
    return ts_of(a) > ts_of(b);
}

std::vector<Json> list_items(const std::optional<Json>& value) {
    std::vector<Json> out;
    if (value && value->is_array())
        for (const auto& item : *value) out.push_back(item);
    return out;
}

void record_visit_in_place(std::vector<Json>& list, const std::string& url, const std::string& title, uint64_t now) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Json& e) { return has_url(e, url); });
    if (it != list.end()) {
        // One entry moves to the front; the others only shift by one.
        std::rotate(list.begin(), it, it + 1);
        Json& entry = list.front();
        const auto old = int_member(entry, "visits");
        entry["visits"] = old ? (*old == std::numeric_limits<int64_t>::max() ? *old : *old + 1) : int64_t{2};
        entry["ts"] = now;
        if (!title.empty()) entry["title"] = title;
    } else {
        Json entry = Json::object();
        entry["url"] = url;
        entry["title"] = title.empty() ? url : title;
        entry["visits"] = 1;
        entry["ts"] = now;
        if (list.size() >= kHistoryLimit) list.resize(kHistoryLimit - 1);
        list.insert(list.begin(), std::move(entry));
    }
    if (list.size() > kHistoryLimit) list.resize(kHistoryLimit);
}

std::vector<Json> record_visit(std::vector<Json> list, const std::string& url, const std::string& title,
                               uint64_t now) {
    record_visit_in_place(list, url, title, now);
    return list;
}

bool retitle_visit(std::vector<Json>& list, const std::string& url, const std::string& title) {
    if (title.empty()) return false;
    auto it = std::find_if(list.begin(), list.end(), [&](const Json& e) { return has_url(e, url); });
    if (it == list.end()) return false;
    if (const Json* t = json_member(*it, "title"); t && t->is_string() && t->get_ref<const std::string&>() == title)
        return false;
    (*it)["title"] = title;
    return true;
}

std::vector<Json> query_history(const std::vector<Json>& list, std::string_view text) {
    const std::string q = ascii_lower(trim_unicode(text));
    if (q.empty()) return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), kHistoryQueryLimit))};
    std::vector<Json> found;
    for (const auto& e : list) {
        if (!e.is_object()) continue;
        if (text_member_lower(e, "url").find(q) != std::string::npos ||
            text_member_lower(e, "title").find(q) != std::string::npos)
            found.push_back(e);
    }
    std::stable_sort(found.begin(), found.end(), [](const Json& a, const Json& b) { return visits_of(a) > visits_of(b); });
    if (found.size() > kHistoryQueryLimit) found.resize(kHistoryQueryLimit);
    return found;
}

std::vector<Json> add_bookmark(std::vector<Json> list, const std::string& url, const std::string& title,
                               uint64_t now, bool& added) {
    added = false;
    if (url.empty() || !is_web_url(url)) return list;
    if (std::any_of(list.begin(), list.end(), [&](const Json& e) { return has_url(e, url); })) return list;
    Json entry = Json::object();
    entry["url"] = url;
    const std::string shown = utf8_lossy(title.empty() ? url : title);
    entry["title"] = std::string(utf8_prefix(shown, kBookmarkTitleLimit));
    entry["ts"] = now;
    list.insert(list.begin(), std::move(entry));
    added = true;
    return list;
}

std::vector<Json> remove_bookmark(std::vector<Json> list, const std::string& url) {
    std::erase_if(list, [&](const Json& e) { return has_url(e, url); });
    return list;
}

std::vector<Json> read_store_list(const Store& store, std::string_view key) { return list_items(store.store_read(key)); }

// Both change the stored list where it lies, under the area lock: no copy of the list goes out
// of the store and back, and nothing compares it with what was there.
void store_visit(Store& store, const std::string& url, const std::string& title) {
    // A one-time login is a credential until used: it never goes into the store file.
    if (is_one_time_login_url(url)) return;
    const uint64_t now = now_ms();
    store.store_edit_key(kHistoryKey, [&](Json& value) {
        if (!value.is_array()) value = Json::array();
        record_visit_in_place(value.get_ref<Json::array_t&>(), url, title, now);
        return true;
    });
}

void store_visit_title(Store& store, const std::string& url, const std::string& title) {
    store.store_edit_key(kHistoryKey, [&](Json& value) {
        return value.is_array() && retitle_visit(value.get_ref<Json::array_t&>(), url, title);
    });
}

Json history_query(const Store& store, std::string_view text) {
    return to_array(query_history(read_store_list(store, kHistoryKey), text));
}

Json bookmark_list(const Store& store) { return to_array(read_store_list(store, kBookmarksKey)); }

Json bookmark_add(Store& store, BrowserEvents& events, const std::string& url, const std::string& title) {
    bool added = false;
    Json list = to_array(add_bookmark(read_store_list(store, kBookmarksKey), url, title, now_ms(), added));
    if (added) store.store_set_key(kBookmarksKey, list);
    events.emit_to_pages("bookmarks-changed", Json{{"list", list}});
    return list;
}

Json bookmark_remove(Store& store, BrowserEvents& events, const std::string& url) {
    Json list = to_array(remove_bookmark(read_store_list(store, kBookmarksKey), url));
    store.store_set_key(kBookmarksKey, list);
    events.emit_to_pages("bookmarks-changed", Json{{"list", list}});
    return list;
}

}  // namespace velmora
