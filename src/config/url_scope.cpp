#include "config/url_scope.hpp"

#include <string>

#include "util/text.hpp"
#include "util/url.hpp"

namespace velmora {

namespace {

struct WebPattern {
    std::string scheme;
    std::string host;
    std::string port;  // "*" when the pattern gives none
    std::string path;
};

std::optional<WebPattern> read_web_pattern(std::string_view text) {
    const size_t slashes = text.find("://");
    if (slashes == std::string_view::npos || slashes == 0) return std::nullopt;
    WebPattern p;
    p.scheme = ascii_lower(text.substr(0, slashes));
    std::string_view rest = text.substr(slashes + 3);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (authority.find_first_of("@?#[]") != std::string_view::npos) return std::nullopt;
    const size_t colon = authority.find(':');
    p.port = colon == std::string_view::npos ? "*" : std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
    if (authority.empty() || p.port.empty()) return std::nullopt;
    p.host = ascii_lower(authority);
    p.path = path == "/" ? "*" : std::string(path);
    return p;
}

const Json* url_of(const Json& entry) {
    if (!entry.is_object()) return nullptr;
    const Json* url = json_member(entry, "url");
    return url && url->is_string() ? url : nullptr;
}

bool any_entry_matches(const std::vector<Json>& entries, std::string_view url) {
    for (const auto& e : entries)
        if (const Json* pattern = url_of(e); pattern && url_pattern_matches(pattern->get<std::string>(), url)) return true;
    return false;
}

}  // namespace

bool wildcard_match(std::string_view p, std::string_view s) {
    size_t pi = 0, si = 0;
    size_t star_p = std::string_view::npos, star_s = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star_p = pi++;
            star_s = si;
        } else if (pi < p.size() && p[pi] == s[si]) {
            ++pi;
            ++si;
        } else if (star_p != std::string_view::npos) {
            pi = star_p + 1;
            si = ++star_s;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
    if (pattern.find("://") == std::string_view::npos) return wildcard_match(pattern, url);
    const auto p = read_web_pattern(pattern);
    if (!p) return false;
    const auto read = Url::read(url, UrlReading{.any_scheme = true});
    if (!read || read->scheme() != p->scheme) return false;
    if (!wildcard_match(p->host, ascii_lower(read->host()))) return false;
    if (p->port != "*") {
        const auto port = read->port_or_default();
        if (!port || !wildcard_match(p->port, *port)) return false;
    }
    return wildcard_match(p->path, read->path());
}

bool url_in_scope(const GrantScope& scope, std::string_view url) {
    return any_entry_matches(scope.allow, url) && !any_entry_matches(scope.deny, url);
}

}  // namespace velmora
