#include "tools/tool_urls.hpp"

#include <glib.h>

#include "util/text.hpp"
#include "util/url.hpp"

namespace velmora {

namespace {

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
    // Read as loosely as a browser loads it: a model writes spaces into addresses.
    const auto read = Url::read(url, {.any_scheme = true, .spaces = true});
    if (!read) return "";
    std::string host = read->host();
    if (host.empty()) return "";
    if (host.front() == '[') {
        if (const auto zone = read->zone()) host.insert(host.size() - 1, "%" + *zone);
        return ascii_lower(host);
    }
    // The reader keeps an international name as written; the site is its ASCII form, checked
    // after the conversion, which may map a character to one no host may hold.
    if (!g_str_is_ascii(host.c_str())) {
        char* ascii = g_hostname_to_ascii(host.c_str());
        if (!ascii) return "";
        host = ascii;
        g_free(ascii);
    }
    if (has_forbidden_host_char(host)) return "";
    return ascii_lower(host);
}

}  // namespace velmora
