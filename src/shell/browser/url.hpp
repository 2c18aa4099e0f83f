#pragma once
// What the address bar turns typed text into, and the address the shell shows for a tab.
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The query address of the web search behind the address bar; the typed text follows it.
inline constexpr std::string_view kWebSearchPrefix = "https://duckduckgo.com/?q=";

std::string normalise_url(std::string_view typed);
std::string display_url(std::string_view address);
// The address an error or crash page of the program stands for (its "url" parameter), decoded;
// nothing for any other address. Only the program's own pages count: a web address that merely
// contains the same words is not one of them.
std::optional<std::string> failure_page_target(std::string_view address);
bool is_web_url(std::string_view text);
std::string web_search_url(std::string_view text);

}  // namespace velmora
