// Build-time generator of the access data: reads config/access_grants.json (the application's
// commands and the capabilities that grant them) and config/acl/*.json (the permission manifests
// of the shell's platform commands), resolves every capability into grants, and writes
//   - the header the program compiles its grant table and scope tables from, and
//   - the review text: every manifest, every granted key in byte order, both scope tables
//     (tests/config/access_grants.golden is its reviewed copy).
// Usage: acl_gen <access_grants.json> <acl folder> <header out> <review out>
//
// Every mistake in the data fails the build with the file and the entry, rather than granting
// nothing (or too much) in silence. The manifests themselves are vocabulary: they are not
// compiled into the program, only what the grants resolve to.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct DataError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& file, const std::string& what) { throw DataError(file + ": " + what); }

const std::regex kCommandForm("^[a-z][a-z0-9_]*$");
const std::regex kIdentifierForm("^[a-z][a-z0-9-]*$");
const std::regex kManifestKeyForm("^[a-z][a-z0-9-]*(:[a-z][a-z0-9-]*)?$");
// Plain characters and the wildcards * ? [..]; no comma, since the header joins patterns with one.
const std::regex kLabelForm("^[\\]\\[A-Za-z0-9_.!*?-]+$");
// A remote page's pattern: scheme://host-pattern with an optional path pattern; no port, user
// name, query or fragment (the matcher does not read them).
const std::regex kRemoteForm("^[a-z][a-z0-9+.-]*://[a-z0-9.*-]+(/[A-Za-z0-9._~/*-]*)?$");
// A scope's "url": a web address pattern, which may give a port ("*" or digits), or a whole-text
// pattern of a scheme without "//" ("mailto:*").
const std::regex kScopeWebForm("^[a-z][a-z0-9+.-]*://[a-z0-9.*-]+(:(\\*|[0-9]+))?(/[A-Za-z0-9._~/*-]*)?$");
const std::regex kScopeOpaqueForm("^[a-z][a-z0-9+.-]*:[^\\s/][^\\s]*$");

std::string hyphenated(std::string s) {
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

Json read_json(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path.string(), "cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    try {
        return Json::parse(text.str());
    } catch (const std::exception& e) {
        fail(path.string(), std::string("is not valid JSON: ") + e.what());
    }
}

std::vector<std::string> string_list(const std::string& file, const std::string& where, const Json& v,
                                     const std::regex& form, const char* form_name) {
    if (!v.is_array()) fail(file, where + " must be an array");
    std::vector<std::string> out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) fail(file, where + "[" + std::to_string(i) + "] must be a string");
        const std::string s = v[i].get<std::string>();
        if (!std::regex_match(s, form)) fail(file, where + ": \"" + s + "\" is not " + form_name);
        out.push_back(s);
    }
    return out;
}

// A scope list: maps whose "url" is a pattern of a form the matchers read.
Json scope_list(const std::string& file, const std::string& where, const Json& v) {
    if (!v.is_array()) fail(file, where + " must be an array");
    for (const auto& entry : v) {
        if (!entry.is_object()) fail(file, where + ": every scope entry must be an object");
        for (const auto& [name, value] : entry.items()) {
            if (name != "url") fail(file, where + ": unknown scope field \"" + name + "\"");
            if (!value.is_string()) fail(file, where + ": \"url\" must be a string");
            const std::string url = value.get<std::string>();
            const bool web = url.find("://") != std::string::npos;
            if (!std::regex_match(url, web ? kScopeWebForm : kScopeOpaqueForm))
                fail(file, where + ": the url pattern \"" + url + "\" is not of a form the matcher reads");
        }
    }
    return v;
}

struct Permission {
    std::string id;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::optional<Json> scope_allow;  // absent and empty are different
    std::optional<Json> scope_deny;
};

struct Manifest {
    std::string key;
    std::string file;
    std::vector<std::string> commands;
    std::optional<std::vector<std::string>> default_set;
    std::map<std::string, Permission> permissions;  // byte order of identifier
};

std::string plugin_name(const std::string& manifest_key) {
    return manifest_key.starts_with("core:") ? manifest_key.substr(5) : manifest_key;
}

void add_rule_permissions(Manifest& m) {
    for (const auto& c : m.commands) {
        const std::string k = hyphenated(c);
        m.permissions["allow-" + k] = Permission{"allow-" + k, {c}, {}, std::nullopt, std::nullopt};
        m.permissions["deny-" + k] = Permission{"deny-" + k, {}, {c}, std::nullopt, std::nullopt};
    }
}

Manifest read_manifest(const fs::path& path) {
    const std::string file = path.string();
    const Json data = read_json(path);
    if (!data.is_object()) fail(file, "must hold an object");
    for (const auto& [name, value] : data.items())
        if (name != "about" && name != "key" && name != "commands" && name != "default" && name != "permissions")
            fail(file, "unknown field \"" + name + "\"");
    Manifest m;
    m.file = file;
    if (!data.contains("key") || !data["key"].is_string()) fail(file, "needs a \"key\"");
    m.key = data["key"].get<std::string>();
    if (!std::regex_match(m.key, kManifestKeyForm)) fail(file, "the key \"" + m.key + "\" is not a manifest key");
    m.commands = string_list(file, "commands", data.value("commands", Json::array()), kCommandForm, "a command name");
    std::set<std::string> seen;
    for (const auto& c : m.commands)
        if (!seen.insert(c).second) fail(file, "command " + c + " is listed twice");
    add_rule_permissions(m);
    if (data.contains("permissions")) {
        const Json& extra = data["permissions"];
        if (!extra.is_array()) fail(file, "permissions must be an array");
        for (const auto& p : extra) {
            if (!p.is_object() || !p.contains("identifier") || !p["identifier"].is_string())
                fail(file, "every permission needs an \"identifier\"");
            Permission perm;
            perm.id = p["identifier"].get<std::string>();
            const std::string where = "permission " + perm.id;
            if (!std::regex_match(perm.id, kIdentifierForm)) fail(file, where + " is not a permission identifier");
            if (m.permissions.count(perm.id)) fail(file, where + " is defined twice");
            for (const auto& [name, value] : p.items())
                if (name != "identifier" && name != "allow" && name != "deny" && name != "scope")
                    fail(file, where + ": unknown field \"" + name + "\"");
            perm.allow = string_list(file, where + " allow", p.value("allow", Json::array()), kCommandForm, "a command name");
            perm.deny = string_list(file, where + " deny", p.value("deny", Json::array()), kCommandForm, "a command name");
            for (const auto* list : {&perm.allow, &perm.deny})
                for (const auto& c : *list)
                    if (!seen.count(c)) fail(file, where + " names " + c + ", which is not a command of " + m.key);
            if (p.contains("scope")) {
                const Json& scope = p["scope"];
                if (!scope.is_object()) fail(file, where + ": scope must be an object");
                for (const auto& [name, value] : scope.items()) {
                    if (name == "allow") perm.scope_allow = scope_list(file, where + " scope allow", value);
                    else if (name == "deny") perm.scope_deny = scope_list(file, where + " scope deny", value);
                    else fail(file, where + ": unknown scope field \"" + name + "\"");
                }
            }
            m.permissions[perm.id] = std::move(perm);
        }
    }
    if (data.contains("default")) {
        const Json& members = data["default"];
        if (!members.is_array()) fail(file, "default must be an array");
        std::vector<std::string> out;
        for (const auto& member : members) {
            if (!member.is_string()) fail(file, "every default set member must be a string");
            out.push_back(member.get<std::string>());
        }
        m.default_set = std::move(out);
    }
    return m;
}

struct Capability {
    std::string id;
    std::vector<std::string> contexts;  // "" for the program's own pages, else a remote pattern
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
};

struct Grant {
    std::string key;
    std::string capability;
    std::string remote;  // empty: own pages
    std::string windows;
    std::string webviews;
    uint64_t scope_id = 0;  // 0: none
};

struct Scope {
    Json allow = Json::array();
    Json deny = Json::array();
};

struct Resolved {
    std::vector<std::string> app_commands;
    std::map<std::string, Manifest> manifests;
    std::map<std::string, std::vector<Grant>> grants;  // key → grants in the order met
    std::set<std::string> denied;
    std::map<uint64_t, Scope> command_scopes;
    std::map<std::string, Scope> plugin_scopes;
    uint64_t next_scope_id = 1;
};

std::string joined(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += sep;
        out += s;
    }
    return out;
}

// A reference from outside a manifest: "<manifest key>:<permission or set>".
struct Reference {
    const Manifest* manifest = nullptr;
    const Permission* permission = nullptr;  // else the default set
};

std::optional<Reference> find_reference(const Resolved& r, const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto m = r.manifests.find(text.substr(0, colon));
    if (m == r.manifests.end()) return std::nullopt;
    const std::string name = text.substr(colon + 1);
    if (name == "default" && m->second.default_set) return Reference{&m->second, nullptr};
    const auto p = m->second.permissions.find(name);
    if (p == m->second.permissions.end()) return std::nullopt;
    return Reference{&m->second, &p->second};
}

using Met = std::vector<std::pair<const Manifest*, const Permission*>>;

// The permissions a set stands for, in the order of its members.
void expand_set(const Resolved& r, const Manifest& m, Met& out, int depth) {
    if (depth > 8) fail(m.file, "the default set names sets that name it again");
    for (const auto& member : *m.default_set) {
        if (member.find(':') == std::string::npos) {
            out.emplace_back(&m, &m.permissions.at(member));
            continue;
        }
        const auto ref = find_reference(r, member);
        if (!ref || ref->permission) fail(m.file, "default set member " + member + " is not a set");
        expand_set(r, *ref->manifest, out, depth + 1);
    }
}

void check_default_sets(const Resolved& r) {
    for (const auto& [key, m] : r.manifests) {
        if (!m.default_set) continue;
        for (const auto& member : *m.default_set) {
            if (member.find(':') == std::string::npos) {
                if (!m.permissions.count(member))
                    fail(m.file, "default set member " + member + " is not a permission of " + key);
            } else {
                const auto ref = find_reference(r, member);
                if (!ref || ref->permission) fail(m.file, "default set member " + member + " is not a set");
            }
        }
    }
}

void append_all(Json& to, const std::optional<Json>& from) {
    if (from)
        for (const auto& e : *from) to.push_back(e);
}

void grant_permission(Resolved& r, const Capability& cap, const Manifest& m, const Permission& p,
                      const std::optional<Json>& entry_allow, const std::optional<Json>& entry_deny) {
    const bool has_scope = entry_allow || entry_deny || p.scope_allow || p.scope_deny;
    Scope scope;
    append_all(scope.allow, entry_allow);
    append_all(scope.allow, p.scope_allow);
    append_all(scope.deny, entry_deny);
    append_all(scope.deny, p.scope_deny);
    const std::string plugin = plugin_name(m.key);
    if (p.allow.empty()) {
        if (has_scope) {
            Scope& s = r.plugin_scopes[plugin];
            for (const auto& e : scope.allow) s.allow.push_back(e);
            for (const auto& e : scope.deny) s.deny.push_back(e);
        }
    } else {
        uint64_t id = 0;
        if (has_scope) {
            id = r.next_scope_id++;
            r.command_scopes[id] = scope;
        }
        for (const auto& command : p.allow)
            for (const auto& context : cap.contexts)
                r.grants["plugin:" + plugin + "|" + command].push_back(
                    Grant{"plugin:" + plugin + "|" + command, cap.id, context, joined(cap.windows, ","),
                          joined(cap.webviews, ","), id});
    }
    for (const auto& command : p.deny) r.denied.insert("plugin:" + plugin + "|" + command);
}

void read_capabilities(Resolved& r, const std::string& file, const Json& data) {
    if (!data.contains("capabilities") || !data["capabilities"].is_array() || data["capabilities"].empty())
        fail(file, "needs a list of capabilities");
    std::set<std::string> app(r.app_commands.begin(), r.app_commands.end());
    std::set<std::string> ids;
    for (size_t ci = 0; ci < data["capabilities"].size(); ++ci) {
        const Json& c = data["capabilities"][ci];
        Capability cap;
        if (!c.is_object() || !c.contains("identifier") || !c["identifier"].is_string() ||
            !std::regex_match(c["identifier"].get<std::string>(), kIdentifierForm))
            fail(file, "capabilities[" + std::to_string(ci) + "] needs an identifier of lower-case words and -");
        cap.id = c["identifier"].get<std::string>();
        const std::string where = "capability " + cap.id;
        if (!ids.insert(cap.id).second) fail(file, where + " is defined twice");
        if (!c.contains("local") || !c["local"].is_boolean()) fail(file, where + ": \"local\" must be true or false");
        if (c["local"].get<bool>()) cap.contexts.push_back("");
        for (const auto& pattern : string_list(file, where + " remote", c.value("remote", Json::array()), kRemoteForm,
                                               "a remote page pattern the matcher reads (scheme://host/path, no port)"))
            cap.contexts.push_back(pattern);
        cap.windows = string_list(file, where + " windows", c.value("windows", Json::array()), kLabelForm, "a label pattern");
        cap.webviews = string_list(file, where + " webviews", c.value("webviews", Json::array()), kLabelForm, "a label pattern");
        if (cap.contexts.empty()) fail(file, where + " is neither local nor for any remote pattern, so it grants nothing");
        if (cap.windows.empty() && cap.webviews.empty())
            fail(file, where + " names no window and no web view, so it grants nothing");
        for (const auto& command : string_list(file, where + " commands", c.value("commands", Json::array()), kCommandForm,
                                               "a command name")) {
            if (!app.count(command)) fail(file, where + " grants " + command + ", which is not one of the application's commands");
            for (const auto& context : cap.contexts)
                r.grants[command].push_back(Grant{command, cap.id, context, joined(cap.windows, ","), joined(cap.webviews, ","), 0});
        }
        if (!c.contains("permissions")) continue;
        if (!c["permissions"].is_array()) fail(file, where + ": permissions must be an array");
        for (const auto& entry : c["permissions"]) {
            std::string name;
            std::optional<Json> allow, deny;
            if (entry.is_string()) {
                name = entry.get<std::string>();
            } else if (entry.is_object() && entry.contains("identifier") && entry["identifier"].is_string()) {
                name = entry["identifier"].get<std::string>();
                for (const auto& [field, value] : entry.items()) {
                    if (field == "allow") allow = scope_list(file, where + " " + name + " allow", value);
                    else if (field == "deny") deny = scope_list(file, where + " " + name + " deny", value);
                    else if (field != "identifier") fail(file, where + " " + name + ": unknown field \"" + field + "\"");
                }
            } else {
                fail(file, where + ": a permission is a name or an object with an \"identifier\"");
            }
            const auto ref = find_reference(r, name);
            if (!ref) fail(file, where + ": unknown permission or set " + name);
            Met met;
            if (ref->permission) met.emplace_back(ref->manifest, ref->permission);
            else expand_set(r, *ref->manifest, met, 0);
            for (const auto& [m, p] : met) grant_permission(r, cap, *m, *p, allow, deny);
        }
    }
}

Resolved resolve(const fs::path& grants_file, const fs::path& acl_dir) {
    Resolved r;
    const std::string file = grants_file.string();
    const Json data = read_json(grants_file);
    if (!data.is_object()) fail(file, "must hold an object");
    r.app_commands = string_list(file, "commands", data.value("commands", Json()), kCommandForm, "a command name");
    std::set<std::string> seen;
    for (const auto& c : r.app_commands)
        if (!seen.insert(c).second) fail(file, "command " + c + " is listed twice");

    // The application's own manifest, derived from its command list.
    Manifest app;
    app.key = "__app-acl__";
    app.file = file;
    app.commands = r.app_commands;
    add_rule_permissions(app);
    r.manifests.emplace(app.key, std::move(app));

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(acl_dir))
        if (e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        Manifest m = read_manifest(path);
        if (const auto other = r.manifests.find(m.key); other != r.manifests.end())
            fail(m.file, "manifest " + m.key + " is defined twice (also in " + other->second.file + ")");
        r.manifests.emplace(m.key, std::move(m));
    }
    check_default_sets(r);
    read_capabilities(r, file, data);
    return r;
}

// ---- output ----

std::string pad(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

std::string describe_list(const std::vector<std::string>& items) { return items.empty() ? "-" : joined(items, ","); }

std::string scope_text(const Json& list) { return list.dump(); }

// The same text as describe_grant_table in the program, from the compiled records: the review
// test holds the two side by side.
std::string describe_grants(const Resolved& r) {
    std::string out;
    for (const auto& [key, grants] : r.grants)
        for (const auto& g : grants)
            out += pad(key, 44) + " " + pad(g.remote.empty() ? "own pages" : "remote " + g.remote, 18) + " webviews=" +
                   pad(g.webviews.empty() ? "-" : g.webviews, 21) + " windows=" + pad(g.windows.empty() ? "-" : g.windows, 5) +
                   " scope=" + pad(g.scope_id ? std::to_string(g.scope_id) : "-", 2) + " from " + g.capability + "\n";
    std::vector<std::string> ungranted;
    for (const auto& c : r.app_commands)
        if (!r.grants.count(c)) ungranted.push_back(c);
    out += "granted to no page: " + (ungranted.empty() ? std::string("-") : joined(ungranted, ", ")) + "\n";
    out += "denied: " + (r.denied.empty() ? std::string("-") : joined({r.denied.begin(), r.denied.end()}, ", ")) + "\n";
    for (const auto& [id, s] : r.command_scopes)
        out += "command scope " + std::to_string(id) + ": allow " + scope_text(s.allow) + " deny " + scope_text(s.deny) + "\n";
    for (const auto& [plugin, s] : r.plugin_scopes)
        out += "plugin scope " + plugin + ": allow " + scope_text(s.allow) + " deny " + scope_text(s.deny) + "\n";
    return out;
}

std::string review_text(const Resolved& r) {
    std::string out = "# The access data as the build resolved it. VELMORA_UPDATE_GOLDEN=1 rewrites this file.\n";
    out += "\n## " + std::to_string(r.manifests.size()) + " manifests\n";
    for (const auto& [key, m] : r.manifests) {
        out += "\nmanifest " + key + " (" + std::to_string(m.commands.size()) + " commands, " +
               std::to_string(m.permissions.size()) + " permissions)\n";
        out += "  default set: " + (m.default_set ? (m.default_set->empty() ? std::string("(empty)") : joined(*m.default_set, ", "))
                                                  : std::string("absent")) + "\n";
        for (const auto& [id, p] : m.permissions) {
            out += "  " + pad(id, 40);
            if (!p.allow.empty()) out += " allows " + joined(p.allow, ",");
            if (!p.deny.empty()) out += " denies " + joined(p.deny, ",");
            if (p.allow.empty() && p.deny.empty()) out += " allows no command";
            if (p.scope_allow) out += " scope allow " + scope_text(*p.scope_allow);
            if (p.scope_deny) out += " scope deny " + scope_text(*p.scope_deny);
            out += "\n";
        }
    }
    out += "\n## grants\n";
    out += describe_grants(r);
    return out;
}

std::string cpp_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string header_text(const Resolved& r) {
    std::string grants;
    size_t grant_count = 0;
    for (const auto& [key, list] : r.grants)
        for (const auto& g : list) {
            grants += "    GrantRecord{" + cpp_text(key) + ", " + cpp_text(g.capability) + ", " + cpp_text(g.remote) + ", " +
                      cpp_text(g.windows) + ", " + cpp_text(g.webviews) + ", " + std::to_string(g.scope_id) + "},\n";
            ++grant_count;
        }
    std::string commands;
    for (const auto& c : r.app_commands) commands += "    " + cpp_text(c) + ",\n";
    std::string denied;
    for (const auto& d : r.denied) denied += "    " + cpp_text(d) + ",\n";
    std::string command_scopes;
    for (const auto& [id, s] : r.command_scopes)
        command_scopes += "    ScopeRecord{" + std::to_string(id) + ", " + cpp_text(s.allow.dump()) + ", " + cpp_text(s.deny.dump()) + "},\n";
    std::string plugin_scopes;
    for (const auto& [plugin, s] : r.plugin_scopes)
        plugin_scopes += "    PluginScopeRecord{" + cpp_text(plugin) + ", " + cpp_text(s.allow.dump()) + ", " +
                         cpp_text(s.deny.dump()) + "},\n";
    return "// Generated by cmake/acl_gen.cpp from config/access_grants.json and config/acl/. Do not edit.\n"
           "#pragma once\n#include <array>\n#include <cstdint>\n#include <string_view>\n\n"
           "namespace velmora::access_data {\n\n"
           "struct GrantRecord {\n"
           "    std::string_view command;\n"
           "    std::string_view capability;\n"
           "    std::string_view remote_pattern;  // empty: the grant is for the program's own pages\n"
           "    std::string_view windows;         // label patterns joined with \",\"\n"
           "    std::string_view webviews;        // label patterns joined with \",\"\n"
           "    uint64_t scope_id;                // 0: none\n"
           "};\n\n"
           "struct ScopeRecord {\n    uint64_t id;\n    std::string_view allow;  // JSON array\n    std::string_view deny;\n};\n\n"
           "struct PluginScopeRecord {\n    std::string_view plugin;\n    std::string_view allow;\n    std::string_view deny;\n};\n\n"
           "// Every command the application answers, granted or not.\n"
           "inline constexpr std::array<std::string_view, " + std::to_string(r.app_commands.size()) + "> kApplicationCommands{\n" +
           commands + "};\n\n"
           "inline constexpr std::array<GrantRecord, " + std::to_string(grant_count) + "> kGrants{\n" + grants + "};\n\n"
           "inline constexpr std::array<std::string_view, " + std::to_string(r.denied.size()) + "> kDenied{\n" + denied + "};\n\n"
           "inline constexpr std::array<ScopeRecord, " + std::to_string(r.command_scopes.size()) + "> kCommandScopes{\n" +
           command_scopes + "};\n\n"
           "inline constexpr std::array<PluginScopeRecord, " + std::to_string(r.plugin_scopes.size()) + "> kPluginScopes{\n" +
           plugin_scopes + "};\n\n"
           "}  // namespace velmora::access_data\n";
}

// Rewrites only on a real change, so an unchanged table does not rebuild what includes it.
void write_if_changed(const fs::path& path, const std::string& text) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::stringstream old;
            old << in.rdbuf();
            if (old.str() == text) return;
        }
    }
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw DataError(tmp.string() + ": cannot be written");
    }
    fs::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: acl_gen <access_grants.json> <acl folder> <header out> <review out>\n";
        return 2;
    }
    try {
        const Resolved r = resolve(argv[1], argv[2]);
        write_if_changed(argv[3], header_text(r));
        write_if_changed(argv[4], review_text(r));
    } catch (const DataError& e) {
        std::cerr << "access data: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "access data: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
