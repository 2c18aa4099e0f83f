#pragma once
// The addresses tools act on. The permission rules decide by the site a tool call will act on,
// so the rules and the tools compute the target address with the same functions.
#include <string>
#include <string_view>

namespace velmora {

// Completes an address argument of open_tab: trimmed; a text with a scheme and "//", or an
// "about:", "chrome:" or "edge:" address, unchanged; anything else after "https://". "" stays "".
std::string normalize_tool_url(std::string_view text);

// The address navigate sends the active tab to, trimmed: one starting "http://" or "https://"
// (any case), or "about:blank", unchanged; anything else after "https://". The runner decides
// the site on it, so a padded address cannot slip past a site's rules.
std::string navigate_target_url(std::string_view text);

// The host of an absolute URL, lower-cased, an internationalised name in its ASCII form, an IPv6
// address in brackets; "" when the text is no absolute URL or has no host.
std::string site_host(std::string_view url);

}  // namespace velmora
