#pragma once
// Reading a command's scope: the "url" patterns that say which addresses a platform command may
// reach (the pages' HTTP fetch, the opener).
#include <string_view>

#include "config/access_check.hpp"

namespace velmora {

// "*" matches any run of characters, "/" included; every other character matches itself, and
// the pattern must cover the whole text.
bool wildcard_match(std::string_view pattern, std::string_view text);

// One "url" pattern against an address, as a URL pattern: "scheme://host[:port][/path]" with "*"
// as the wildcard of a part. A part the pattern does not give (port, user name, query, fragment)
// matches anything, and so does a path that is missing or "/" alone. A pattern without "//"
// ("mailto:*") is matched against the whole address text. An address that cannot be read
// matches nothing.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// At least one allow entry's "url" matches and no deny entry's does.
bool url_in_scope(const GrantScope& scope, std::string_view url);

}  // namespace velmora
