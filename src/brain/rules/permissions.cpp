#include "brain/rules/permissions.hpp"

#include <glib.h>

namespace velmora {

namespace {

// The acting tools that permission mode "ask" confirms, in the order their rules are added.
constexpr std::string_view kAskListTools[] = {
    "click", "click_at", "fill", "select_option", "navigate", "close_tab", "press_key", "go_back", "upload_image",
};

// Case-folded code points; an invalid byte stands for itself so that it can only match itself.
std::u32string folded_code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    const char* p = s.data();
    const char* end = s.data() + s.size();
    while (p < end) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            // Outside the code point range, so no real character can equal it.
            out += static_cast<char32_t>(0x110000 + static_cast<unsigned char>(*p));
            ++p;
            continue;
        }
        out += static_cast<char32_t>(g_unichar_tolower(c));
        p = g_utf8_next_char(p);
    }
    return out;
}

bool is_line_break(char32_t c) { return c == U'\n'; }

// Iterative wildcard matching with one back-track point: linear in practice and never recursive,
// so hostile patterns cannot blow up.
bool wildcard_match(const std::u32string& pattern, const std::u32string& text) {
    size_t p = 0, t = 0;
    size_t star = std::u32string::npos, star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == U'*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && ((pattern[p] == U'?' && !is_line_break(text[t])) || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::u32string::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*') ++p;
    return p == pattern.size();
}

}  // namespace

PermissionRule new_permission_rule(std::string tool, std::string site, PermissionAction action) {
    return PermissionRule{std::move(tool), std::move(site), action};
}

std::optional<PermissionAction> parse_permission_action(std::string_view text) {
    if (text == "allow") return PermissionAction::allow;
    if (text == "ask") return PermissionAction::ask;
    if (text == "deny") return PermissionAction::deny;
    return std::nullopt;
}

std::string_view permission_action_text(PermissionAction action) {
    switch (action) {
        case PermissionAction::allow: return "allow";
        case PermissionAction::deny: return "deny";
        case PermissionAction::ask: break;
    }
    return "ask";
}

bool glob_match(std::string_view pattern, std::string_view text) {
    if (pattern == "*") return true;
    return wildcard_match(folded_code_points(pattern), folded_code_points(text));
}

PermissionAction match_permission(const PermissionRules& rules, std::string_view tool, std::string_view site) {
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        if (glob_match(it->tool, tool) && glob_match(it->site, site)) return it->action;
    }
    return PermissionAction::ask;
}

void collect_permission_rules(std::string_view tool_pattern, const Json& value, PermissionRules& out) {
    if (value.is_string()) {
        if (auto action = parse_permission_action(value.get_ref<const std::string&>()))
            out.push_back(new_permission_rule(std::string(tool_pattern), "*", *action));
        return;
    }
    if (!value.is_object()) return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it.value().is_string()) continue;
        if (auto action = parse_permission_action(it.value().get_ref<const std::string&>()))
            out.push_back(new_permission_rule(std::string(tool_pattern), it.key(), *action));
    }
}

PermissionRules permission_rules_from_value(const Json& value) {
    PermissionRules rules;
    if (value.is_string()) {
        if (auto action = parse_permission_action(value.get_ref<const std::string&>()))
            rules.push_back(new_permission_rule("*", "*", *action));
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) collect_permission_rules(it.key(), it.value(), rules);
    }
    return rules;
}

PermissionRules mode_permission_rules(std::string_view mode) {
    PermissionRules rules{new_permission_rule("*", "*", PermissionAction::allow)};
    if (mode == "ask") {
        for (std::string_view tool : kAskListTools)
            rules.push_back(new_permission_rule(std::string(tool), "*", PermissionAction::ask));
    }
    return rules;
}

PermissionRules flatten_permission_rules(const std::vector<PermissionRules>& lists) {
    PermissionRules out;
    for (const auto& list : lists) out.insert(out.end(), list.begin(), list.end());
    return out;
}

bool evaluate_permission(const PermissionRules& rules, std::string_view tool) {
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        if (glob_match(it->tool, tool)) return it->site == "*" && it->action == PermissionAction::deny;
    }
    return false;
}

PermissionRules clone_permission_rules(const PermissionRules& rules) { return rules; }

Json permission_rule_to_json(const PermissionRule& rule) {
    Json out = Json::object();
    out["tool"] = rule.tool;
    out["site"] = rule.site;
    out["action"] = std::string(permission_action_text(rule.action));
    return out;
}

Json permission_rules_to_json(const PermissionRules& rules) {
    Json out = Json::array();
    for (const auto& rule : rules) out.push_back(permission_rule_to_json(rule));
    return out;
}

}  // namespace velmora
