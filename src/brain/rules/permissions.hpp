#pragma once
// Permission rule lists: which tool may run on which site. A list is ordered and the last rule
// that matches decides, so lists are only ever appended to and concatenated, never sorted.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora {

enum class PermissionAction { allow, ask, deny };

struct PermissionRule {
    std::string tool;  // glob pattern over tool names
    std::string site;  // glob pattern over sites; "*" is every site
    PermissionAction action = PermissionAction::ask;
};

using PermissionRules = std::vector<PermissionRule>;

PermissionRule new_permission_rule(std::string tool, std::string site, PermissionAction action);

// Exactly "allow", "ask" or "deny": no trimming, letter case counts.
std::optional<PermissionAction> parse_permission_action(std::string_view text);
std::string_view permission_action_text(PermissionAction action);

// Glob match without regard to letter case: "*" any run of characters, "?" one character other
// than a line break; every other character stands for itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The action of the last rule whose tool and site patterns both match; ask when none does.
PermissionAction match_permission(const PermissionRules& rules, std::string_view tool, std::string_view site);

// Appends the rules that one permission value gives for a tool pattern: a text action gives
// (tool, "*", action); an object of site patterns one rule per entry whose value is an action.
void collect_permission_rules(std::string_view tool_pattern, const Json& value, PermissionRules& out);

// A user's permission value: an action text for everything, or an object of tool patterns whose
// values are action texts or objects of site patterns. Anything else gives no rules.
PermissionRules permission_rules_from_value(const Json& value);

// The base list of a run: allow everything, then, in mode "ask" only, ask before each acting tool.
PermissionRules mode_permission_rules(std::string_view mode);

PermissionRules flatten_permission_rules(const std::vector<PermissionRules>& lists);

// True when the tool is denied on every site, so it need not be offered to the model: the last
// rule whose tool pattern matches decides, and only a deny with site "*" counts.
bool evaluate_permission(const PermissionRules& rules, std::string_view tool);

PermissionRules clone_permission_rules(const PermissionRules& rules);

// {"tool", "site", "action"} for dumps and probes.
Json permission_rule_to_json(const PermissionRule& rule);
Json permission_rules_to_json(const PermissionRules& rules);

}  // namespace velmora
