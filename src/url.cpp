#include "url.hpp"

#include <vector>

#include "util/text.hpp"

namespace velmora {

namespace {

bool has_scheme_and_slashes(std::string_view s) {
    if (s.empty() || !is_ascii_alpha(s[0])) return false;
    size_t i = 1;
    while (i < s.size() && (is_ascii_alnum(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    return s.substr(i, 3) == "://";
}

bool is_local_host(std::string_view lower) {
    constexpr std::string_view host = "localhost";
    if (lower.substr(0, host.size()) != host) return false;
    std::string_view rest = lower.substr(host.size());
    if (!rest.empty() && rest[0] == ':') {
        rest.remove_prefix(1);
        while (!rest.empty() && is_ascii_digit(rest[0])) rest.remove_prefix(1);
    }
    return rest.empty() || rest[0] == '/';
}

bool is_ipv4_host(std::string_view s) {
    const size_t cut = s.find_first_of("/:");
    const std::string_view host = s.substr(0, cut);
    size_t pieces = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = host.find('.', start);
        const std::string_view piece = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (piece.empty() || piece.size() > 3) return false;
        for (char c : piece)
            if (!is_ascii_digit(c)) return false;
        ++pieces;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pieces == 4;
}

bool looks_like_domain(std::string_view s) {
    const size_t dot = s.find('.');
    return dot != std::string_view::npos && dot != 0 && s.size() - dot - 1 >= 2;
}

}  // namespace

std::string web_search_url(std::string_view text) {
    return std::string(kWebSearchPrefix) + percent_encode_all(text);
}

std::string normalise_url(std::string_view typed) {
    const std::string_view t = trim_unicode(typed);
    if (t.empty()) return "about:blank";
    const std::string lower = ascii_lower(t);
    for (std::string_view p : {"about:", "data:", "blob:", "javascript:"})
        if (lower.starts_with(p)) return std::string(t);
    if (has_scheme_and_slashes(t)) return std::string(t);
    if (is_local_host(lower)) return "http://" + std::string(t);
    if (is_ipv4_host(t)) return "http://" + std::string(t);
    if (contains_unicode_space(t)) return web_search_url(t);
    if (looks_like_domain(t)) return "https://" + std::string(t);
    return web_search_url(t);
}

std::string display_url(std::string_view address) {
    const bool internal = address.starts_with("ql://") || address.find("ql.localhost") != std::string_view::npos;
    if (!internal) return std::string(address);
    const bool failure_page = address.find("/newtab") == std::string_view::npos &&
                              (address.find("/error") != std::string_view::npos ||
                               address.find("/crash") != std::string_view::npos);
    if (failure_page) {
        const size_t at = address.find("url=");
        if (at != std::string_view::npos) {
            std::string_view value = address.substr(at + 4);
            value = value.substr(0, value.find('&'));
            return utf8_lossy(percent_decode(value));
        }
    }
    return "about:blank";
}

bool is_web_url(std::string_view text) {
    return starts_with_ascii_ci(text, "http://") || starts_with_ascii_ci(text, "https://");
}

}  // namespace velmora
