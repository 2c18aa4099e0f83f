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
// The key the program's own error and crash pages carry ("key=…"), random for each run of the
// program. Any page can open ql://localhost/error?url=…; only one the program made for a
// tab's failed load carries the key, so only such a page names an address.
const std::string& failure_page_key();
// Whether an error or crash page's query carries this run's key.
bool carries_failure_page_key(std::string_view query);
// The address an error or crash page of the program stands for (its "url" parameter), decoded;
// nothing for any other address. Only the program's own pages count: a web address that merely
// contains the same words is not one of them, nor one without this run's key.
std::optional<std::string> failure_page_target(std::string_view address);
bool is_web_url(std::string_view text);
// A web address on a port that browsers keep pages off (the ports of mail, FTP, IRC, X and other
// services: 1, 25, 6000, …). The engine refuses such a load before it starts, without a failure
// of its own to show, so a tab goes to its error page instead.
bool is_blocked_port_url(std::string_view url);
std::string web_search_url(std::string_view text);

}  // namespace velmora
