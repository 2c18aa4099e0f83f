#pragma once
// The access check in front of the IPC commands: which web view, in which window, showing which
// address, may call which command, and with which scopes. The grants are data
// (config/access_grants.json with the permission manifests of config/acl/) resolved at build
// time by cmake/acl_gen.cpp; tests/config/access_grants.golden shows the result.
//
// The address a decision rests on is the calling web view's current address as the program knows
// it (ViewHost::current_url), never anything the page sends: a page can lie about itself, not
// about what the engine has loaded.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace velmora {

// The program's own pages: the ql scheme on the host "localhost". Everything else, ql pages on
// another host included, is a remote page.
bool is_trusted_page_url(std::string_view url);

// A wildcard pattern matched against a whole label, case-sensitively: "*" matches any run of
// characters (the empty one too), "?" one character, "[a-z]" one character of a class ("[!...]"
// negates it); every other character matches itself.
class LabelPattern {
public:
    explicit LabelPattern(std::string text) : text_(std::move(text)) {}
    bool matches(std::string_view label) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// A pattern over web addresses of the form "scheme://host-pattern" with an optional path
// pattern, "*" as the wildcard. Port, user name, query and fragment always match; a pattern
// without a path (or with "/" alone) matches every path. "https://*" matches every https address
// and nothing of another scheme.
class UrlPattern {
public:
    static std::optional<UrlPattern> parse(std::string_view text);
    bool matches(std::string_view url) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::string scheme_;
    std::string host_;
    std::string path_;
};

struct CommandGrant {
    std::string capability;              // where the grant came from, for review
    std::optional<UrlPattern> remote;    // absent: the grant is for the program's own pages
    std::vector<LabelPattern> windows;   // matched against the label of the calling view's window
    std::vector<LabelPattern> webviews;  // matched against the calling view's own label
    std::optional<uint64_t> scope;       // the command scope this grant brings, by id
};

// What a command may reach: entries that let a call through and entries that stop it (here
// always maps with one "url" pattern).
struct GrantScope {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

struct GrantTable {
    // Command key → its grants, in data order. A key without an entry can be called by no one.
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
    // Keys refused whatever the grants say.
    std::set<std::string, std::less<>> denied;
    std::map<uint64_t, GrantScope> command_scopes;
    // A platform plugin's scope, whoever calls it.
    std::map<std::string, GrantScope, std::less<>> plugin_scopes;
};

// The table compiled from config/access_grants.json, built once on first use.
const GrantTable& access_grants();

// Every command the application answers, granted to a page or not, in name order.
std::span<const std::string_view> application_commands();

struct Caller {
    std::string_view command;  // the key exactly as the page sent it
    std::string_view webview;  // label of the calling web view
    std::string_view window;   // label of the window that holds it
    std::string_view url;      // the web view's current address as the program knows it
};

// The grants that admitted a call, in table order; they live as long as the table.
using MatchedGrants = std::vector<const CommandGrant*>;

// A call is allowed when its key is not denied and grants of its key fit the caller's kind of
// page (own page or a remote address matching the grant's pattern) and name its web view or its
// window. Every fitting grant is returned, none skipped because an earlier one fitted; nullopt
// refuses the call.
std::optional<MatchedGrants> access_decision(const GrantTable& table, const Caller& caller);

// The command scope of an admitted call: the allow and deny entries of the scopes its grants
// name, in grant order. Grants without a scope add nothing.
GrantScope command_scope(const GrantTable& table, const MatchedGrants& grants);
// The plugin's own scope; empty lists for a plugin without one.
GrantScope plugin_scope(const GrantTable& table, std::string_view plugin);

// The table as text, one grant a line, then the denied keys and both scope tables, for review.
std::string describe_grant_table(const GrantTable& table);

}  // namespace velmora
