#include "config/access_check.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "access_grants.hpp"  // generated from config/access_grants.json
#include "platform/log.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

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

// A view's address is read as loosely as the engine may write it: any scheme, raw spaces, the
// path exactly as written. An address the reader refuses (one without "//" such as "about:blank"
// or "data:...", or with a host no resolver takes) matches no pattern: the check refuses what it
// cannot read.
constexpr UrlReading kViewAddress{.any_scheme = true, .spaces = true, .keep_dot_segments = true};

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
    // A pattern is no URL ("*" stands in its host): it has a small form of its own, and only the
    // forms the data uses are understood; refuse the rest rather than guess.
    if (!has_scheme_and_slashes(text)) return std::nullopt;
    const size_t slashes = text.find("://");
    const std::string_view rest = text.substr(slashes + 3);
    if (rest.find_first_of("@?#[]") != std::string_view::npos) return std::nullopt;
    const size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (host.empty()) return std::nullopt;
    // No port either: ":" is not among these.
    for (char c : host)
        if (!(is_ascii_alnum(c) || c == '.' || c == '-' || c == '*')) return std::nullopt;
    const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    UrlPattern p;
    p.text_ = std::string(text);
    p.scheme_ = ascii_lower(text.substr(0, slashes));
    p.host_ = ascii_lower(host);
    p.path_ = path == "/" ? "*" : std::string(path);
    return p;
}

bool UrlPattern::matches(std::string_view url) const {
    const auto read = Url::read(url, kViewAddress);
    if (!read || read->scheme() != scheme_) return false;
    return glob_match(host_, ascii_lower(read->host())) && glob_match(path_, read->path());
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
