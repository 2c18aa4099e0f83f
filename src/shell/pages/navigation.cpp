#include "shell/pages/navigation.hpp"

#include <string>

#include "util/text.hpp"

namespace velmora {

bool is_allowed_navigation(std::string_view url) {
    // Browsers drop tabs and line breaks anywhere in an address and C0 controls and blanks at
    // its ends before reading the scheme; read it the same way so "java\tscript:" is not missed.
    std::string cleaned;
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    std::string_view s = cleaned;
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(s[0])) return false;
    for (char c : s.substr(0, colon))
        if (!(is_ascii_alnum(c) || c == '+' || c == '-' || c == '.')) return false;
    const std::string scheme = ascii_lower(s.substr(0, colon));
    // This shell serves its pages only from the ql scheme and has no internal http host, so
    // http(s) to "ql.localhost" is refused like any web address: a local web server on that
    // name could otherwise be loaded into a trusted view and call its commands.
    return scheme == "ql" || scheme == "about";
}

bool may_record_audio(std::string_view label, std::string_view url, bool audio, bool video) {
    return label == "sidebar" && audio && !video && url.substr(0, 15) == "ql://localhost/";
}

}  // namespace velmora
