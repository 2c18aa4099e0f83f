#pragma once
#include <string_view>

namespace velmora {

// The navigation filter of the trusted web views ("main", "sidebar", "options"): only the
// program's own ql pages and about: pages may load there, so a link in the side panel can
// never replace a trusted page with a web site.
bool is_allowed_navigation(std::string_view url);

}  // namespace velmora
