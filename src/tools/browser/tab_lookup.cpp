#include "tools/browser/tab_lookup.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include "shell/app_state.hpp"
#include "shell/browser/browser.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr std::array<std::string_view, 10> kRestrictedPrefixes = {
    "chrome:", "edge:", "brave:", "opera:", "about:", "chrome-extension:", "moz-extension:", "devtools:",
    "view-source:", "file:"};

bool is_word_char(char c) { return is_ascii_alnum(c) || c == '_'; }

// "ql.localhost" standing alone: no letter, digit or "_" right before or after it.
bool contains_internal_host(std::string_view low) {
    constexpr std::string_view host = "ql.localhost";
    for (size_t at = low.find(host); at != std::string_view::npos; at = low.find(host, at + 1)) {
        const bool clear_before = at == 0 || !is_word_char(low[at - 1]);
        const size_t end = at + host.size();
        const bool clear_after = end >= low.size() || !is_word_char(low[end]);
        if (clear_before && clear_after) return true;
    }
    return false;
}

std::string truthy_member_text(const Json& tab, std::string_view key) {
    const Json* m = json_member(tab, key);
    return m && is_truthy(*m) ? js_string(*m) : std::string();
}

}  // namespace

Json active_tab(Browser& browser) {
    Json tabs = browser.tabs.query_tabs(Json{{"active", true}});
    return tabs.is_array() && !tabs.empty() ? tabs[0] : Json();
}

Json active_tab(const AppState& app) { return app.browser ? active_tab(*app.browser) : Json(); }

std::optional<int64_t> tab_id_arg(const Json& tab) {
    const Json* id = json_member(tab, "id");
    if (!id) return std::nullopt;
    if (id->is_number_unsigned()) {
        const uint64_t v = id->get<uint64_t>();
        if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (id->is_number_integer()) return id->get<int64_t>();
    return std::nullopt;
}

bool is_restricted_url(std::string_view url) {
    const std::string low = ascii_lower(url);
    for (auto prefix : kRestrictedPrefixes)
        if (std::string_view(low).starts_with(prefix)) return true;
    return false;
}

bool is_unactionable_page(const Json& tab) {
    if (!is_truthy(tab)) return true;
    const std::string url = truthy_member_text(tab, "url");
    const std::string low = ascii_lower(url);
    if (low.size() > 2 && low.starts_with("ql:")) return true;
    if (contains_internal_host(low)) return true;
    if (is_restricted_url(url)) return true;
    return is_restricted_url(truthy_member_text(tab, "display"));
}

std::string current_page_label(const Json& tab) {
    if (const Json* d = json_member(tab, "display"); d && is_truthy(*d)) return js_string(*d);
    if (const Json* u = json_member(tab, "url"); u && is_truthy(*u)) return js_string(*u);
    return "the current page";
}

}  // namespace velmora
