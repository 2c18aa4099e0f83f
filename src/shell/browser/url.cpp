#include "shell/browser/url.hpp"

#include <vector>

#include "util/random_id.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace velmora {

namespace {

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

namespace {

// The path and query of one of the program's own pages, nothing for any other address. Only the
// ql scheme is the program's: "http(s)://ql.localhost/…" is whatever a local web server answering
// that name sends, and an error page of its making must not put an address of its choice in
// the address bar.
std::optional<std::string_view> own_page_rest(std::string_view address) {
    constexpr std::string_view prefix = "ql://localhost/";
    if (starts_with_ascii_ci(address, prefix)) return address.substr(prefix.size() - 1);
    return std::nullopt;
}

}  // namespace

const std::string& failure_page_key() {
    static const std::string key = to_hex(secure_random_bytes(16));
    return key;
}

bool carries_failure_page_key(std::string_view query) {
    query = query.substr(0, query.find('#'));
    const std::string wanted = "key=" + failure_page_key();
    while (!query.empty()) {
        const size_t amp = query.find('&');
        if (query.substr(0, amp) == wanted) return true;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

std::optional<std::string> failure_page_target(std::string_view address) {
    const auto rest = own_page_rest(address);
    if (!rest) return std::nullopt;
    const size_t q = rest->find('?');
    std::string_view path = rest->substr(0, q);
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if ((path != "/error" && path != "/crash") || q == std::string_view::npos) return std::nullopt;
    std::string_view query = rest->substr(q + 1);
    query = query.substr(0, query.find('#'));
    if (!carries_failure_page_key(query)) return std::nullopt;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (piece.starts_with("url=")) return utf8_lossy(percent_decode(piece.substr(4)));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::string display_url(std::string_view address) {
    if (!own_page_rest(address) && !address.starts_with("ql://")) return std::string(address);
    if (auto target = failure_page_target(address)) return std::move(*target);
    return "about:blank";
}

bool is_web_url(std::string_view text) {
    return starts_with_ascii_ci(text, "http://") || starts_with_ascii_ci(text, "https://");
}

bool is_blocked_port_url(std::string_view url) {
    // The list browsers share for "bad ports".
    static constexpr int kBlocked[] = {
        1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,   53,
        69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,  123,
        135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,  532,
        540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659,
        4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};
    if (!is_web_url(url)) return false;
    const auto read = Url::read(url);
    if (!read) return false;
    const auto port = read->port();
    if (!port || port->empty() || port->size() > 5) return false;
    int n = 0;
    for (char c : *port) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    for (int blocked : kBlocked)
        if (blocked == n) return true;
    return false;
}

}  // namespace velmora
