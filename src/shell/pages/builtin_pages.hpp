#pragma once
// The pages the program generates itself for the tabs: the new-tab page, the load-error page
// and the crash page (html_page.hpp has the helpers they share). Every page carries a
// content-security policy of its own and is never cached.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/scheme.hpp"
#include "util/json.hpp"

namespace velmora {

// "light" when the stored settings ask for a light theme, otherwise "dark".
std::string page_theme(const Json& settings);

// The host of an address without its leading "www."; empty when it has no host; the text
// itself when it is not an address at all.
std::string display_host(std::string_view url);

// The value of one query parameter, percent-decoded; empty when it is missing.
std::string query_param(std::string_view query, std::string_view name);

// One link tile per entry ({url, title} objects), at most `max` of them.
std::vector<std::string> render_tiles(const std::vector<Json>& entries, size_t max);

// The pages. `history`, `bookmarks` and `settings` are the stored values as they are (any
// shape); `query` is the request's query text.
SchemeResponse render_newtab_page(const Json& history, const Json& bookmarks, const Json& settings);
SchemeResponse render_error_page(std::string_view query, const Json& settings);
SchemeResponse render_crash_page(std::string_view query, const Json& settings);

// The error and crash page addresses for a tab, as the tab code opens them.
std::string error_page_url(std::string_view failed_url, std::string_view code, std::string_view description);
std::string crash_page_url(std::string_view url);

inline constexpr std::string_view kNewTabUrl = "ql://localhost/newtab";

}  // namespace velmora
