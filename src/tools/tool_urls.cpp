#include "tools/tool_urls.hpp"

#include <glib.h>

#include "util/text.hpp"

namespace velmora {

namespace {

// A scheme (a letter, then letters, digits, "+", "-" or ".") followed by "://".
bool has_scheme_and_slashes(std::string_view s) {
    if (s.size() < 2 || !is_ascii_alpha(s[0])) return false;
    size_t i = 1;
    while (i < s.size() && (is_ascii_alnum(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    return s.substr(i).starts_with("://");
}

// Characters no host of a web address may hold: such an address never loads anywhere.
bool has_forbidden_host_char(std::string_view host) {
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7F || std::string_view("#%/<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
            return true;
    return false;
}

}  // namespace

std::string normalize_tool_url(std::string_view text) {
    const std::string_view t = trim_unicode(text);
    if (t.empty()) return "";
    if (has_scheme_and_slashes(t)) return std::string(t);
    const std::string lower = ascii_lower(t);
    if (lower.starts_with("about:") || lower.starts_with("chrome:") || lower.starts_with("edge:")) return std::string(t);
    return "https://" + std::string(t);
}

std::string navigate_target_url(std::string_view text) {
    const std::string_view t = trim_unicode(text);
    if (t.empty()) return "";
    if (starts_with_ascii_ci(t, "http://") || starts_with_ascii_ci(t, "https://") || ascii_lower(t) == "about:blank")
        return std::string(t);
    return "https://" + std::string(t);
}

std::string site_host(std::string_view url) {
    const std::string text(url);
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return "";
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    g_uri_unref(uri);
    if (host.empty()) return "";
    if (host.find(':') != std::string::npos) return "[" + ascii_lower(host) + "]";
    if (has_forbidden_host_char(host)) return "";
    if (!g_str_is_ascii(host.c_str())) {
        char* ascii = g_hostname_to_ascii(host.c_str());
        if (!ascii) return "";
        host = ascii;
        g_free(ascii);
    }
    return ascii_lower(host);
}

}  // namespace velmora
