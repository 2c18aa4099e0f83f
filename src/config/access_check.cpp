#include "config/access_check.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "access_grants.hpp"  // generated from config/access_grants.json
#include "platform/log.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

// Matches one bracket class starting at p[i] == '['. On success sets `matched` and `next` (the
// index after the closing bracket); a '[' without a closing bracket is an ordinary character.
bool match_class(std::string_view p, size_t i, char c, bool& matched, size_t& next) {
    size_t j = i + 1;
    bool negate = false;
    if (j < p.size() && p[j] == '!') {
        negate = true;
        ++j;
    }
    const size_t first = j;
    bool hit = false;
    while (j < p.size() && (p[j] != ']' || j == first)) {
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            if (static_cast<unsigned char>(p[j]) <= static_cast<unsigned char>(c) &&
                static_cast<unsigned char>(c) <= static_cast<unsigned char>(p[j + 2]))
                hit = true;
            j += 3;
        } else {
            if (p[j] == c) hit = true;
            ++j;
        }
    }
    if (j >= p.size()) return false;
    matched = hit != negate;
    next = j + 1;
    return true;
}

bool glob_match(std::string_view p, std::string_view s) {
    size_t pi = 0, si = 0;
    // Position to resume from when a later part fails after the last "*".
    size_t star_p = std::string_view::npos, star_s = 0;
    while (si < s.size()) {
        if (pi < p.size()) {
            const char pc = p[pi];
            if (pc == '*') {
                star_p = pi++;
                star_s = si;
                continue;
            }
            if (pc == '?') {
                ++pi;
                ++si;
                continue;
            }
            if (pc == '[') {
                bool matched = false;
                size_t next = 0;
                if (match_class(p, pi, s[si], matched, next)) {
                    if (matched) {
                        pi = next;
                        ++si;
                        continue;
                    }
                } else if (s[si] == '[') {
                    ++pi;
                    ++si;
                    continue;
                }
            } else if (pc == s[si]) {
                ++pi;
                ++si;
                continue;
            }
        }
        if (star_p == std::string_view::npos) return false;
        pi = star_p + 1;
        si = ++star_s;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string path;
};

// The parts of an absolute address with an authority ("scheme://..."); nullopt for anything
// else ("about:blank", "data:..."), which no pattern of this form matches.
std::optional<UrlParts> split_url(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(url[0])) return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!(is_ascii_alnum(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    if (url.substr(colon, 3) != "://") return std::nullopt;
    UrlParts parts;
    parts.scheme = ascii_lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        authority = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
    } else if (const size_t port = authority.find(':'); port != std::string_view::npos) {
        authority = authority.substr(0, port);
    }
    parts.host = ascii_lower(authority);
    const size_t path_end = rest.find_first_of("?#");
    parts.path = std::string(rest.substr(0, path_end));
    if (parts.path.empty()) parts.path.push_back('/');
    return parts;
}

std::vector<LabelPattern> split_patterns(std::string_view joined) {
    std::vector<LabelPattern> out;
    while (!joined.empty()) {
        const size_t comma = joined.find(',');
        out.emplace_back(std::string(joined.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        joined.remove_prefix(comma + 1);
    }
    return out;
}

GrantTable build_access_grants() {
    GrantTable table;
    for (const auto& record : access_data::kGrants) {
        CommandGrant grant;
        grant.capability = std::string(record.capability);
        if (!record.remote_pattern.empty()) {
            grant.remote = UrlPattern::parse(record.remote_pattern);
            // The generator checks the form, so this is a programming error, never user input.
            if (!grant.remote) {
                log_event("acl", "the access grant pattern {} cannot be read", record.remote_pattern);
                std::abort();
            }
        }
        grant.windows = split_patterns(record.windows);
        grant.webviews = split_patterns(record.webviews);
        table.allowed[std::string(record.command)].push_back(std::move(grant));
    }
    return table;
}

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
    for (const auto& p : patterns)
        if (p.matches(label)) return true;
    return false;
}

std::string join_patterns(const std::vector<LabelPattern>& patterns) {
    if (patterns.empty()) return "-";
    std::string out;
    for (const auto& p : patterns) {
        if (!out.empty()) out += ",";
        out += p.text();
    }
    return out;
}

}  // namespace

bool is_trusted_page_url(std::string_view url) { return url.starts_with("ql://localhost/"); }

bool LabelPattern::matches(std::string_view label) const { return glob_match(text_, label); }

std::optional<UrlPattern> UrlPattern::parse(std::string_view text) {
    auto parts = split_url(text);
    if (!parts || parts->host.empty()) return std::nullopt;
    // Only the wildcard forms the data uses are understood; refuse the rest rather than guess.
    for (char c : parts->host)
        if (!(is_ascii_alnum(c) || c == '.' || c == '-' || c == '*')) return std::nullopt;
    const auto rest = text.substr(text.find("://") + 3);
    if (rest.find_first_of("@?#[]") != std::string_view::npos) return std::nullopt;
    if (const size_t slash = rest.find('/'); rest.substr(0, slash).find(':') != std::string_view::npos)
        return std::nullopt;
    UrlPattern p;
    p.text_ = std::string(text);
    p.scheme_ = parts->scheme;
    p.host_ = parts->host;
    p.path_ = parts->path == "/" ? "*" : parts->path;
    return p;
}

bool UrlPattern::matches(std::string_view url) const {
    const auto parts = split_url(url);
    if (!parts || parts->scheme != scheme_) return false;
    return glob_match(host_, parts->host) && glob_match(path_, parts->path);
}

const GrantTable& access_grants() {
    static const GrantTable table = build_access_grants();
    return table;
}

std::span<const std::string_view> application_commands() { return access_data::kApplicationCommands; }

bool access_allowed(const GrantTable& table, const Caller& caller) {
    const auto entry = table.allowed.find(caller.command);
    if (entry == table.allowed.end()) return false;
    const bool local = is_trusted_page_url(caller.url);
    for (const auto& grant : entry->second) {
        const bool context_fits = grant.remote ? !local && grant.remote->matches(caller.url) : local;
        if (!context_fits) continue;
        if (any_matches(grant.webviews, caller.webview) || any_matches(grant.windows, caller.window)) return true;
    }
    return false;
}

std::string describe_grant_table(const GrantTable& table) {
    std::string out;
    for (const auto& [command, grants] : table.allowed) {
        for (const auto& g : grants) {
            out += fmt::format("{:<22} {:<18} webviews={:<21} windows={:<5} from {}\n", command,
                               g.remote ? "remote " + g.remote->text() : std::string("own pages"),
                               join_patterns(g.webviews), join_patterns(g.windows), g.capability);
        }
    }
    std::string ungranted;
    for (auto name : application_commands()) {
        if (table.allowed.count(name)) continue;
        if (!ungranted.empty()) ungranted += ", ";
        ungranted += name;
    }
    out += fmt::format("granted to no page: {}\n", ungranted.empty() ? "-" : ungranted);
    return out;
}

}  // namespace velmora
