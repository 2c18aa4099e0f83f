#pragma once
// The permission rules a tool call is decided by: the permission mode's rules, then the agent's
// own list (or else the user's "permission" value), then the per-site choices. Read afresh on
// every use, so a change of any source applies to the next decision.
#include <string>
#include <string_view>

#include "brain/rules/permissions.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

// Whose own rule list applies.
struct RuleAgent {
    enum class Kind { current_run, none, named };
    Kind kind = Kind::current_run;
    std::string name;  // for named

    static RuleAgent current_run() { return {}; }
    static RuleAgent no_agent() { return {Kind::none, {}}; }
    static RuleAgent named_agent(std::string n) { return {Kind::named, std::move(n)}; }
};

// "sitePermissions" {host pattern: "auto" | "blocked" | "ask"} as rules, in member order; other
// values add nothing, and a value that is neither an object nor an array gives no rules.
PermissionRules site_permission_rules(const Json& site_permissions);

PermissionRules permission_rules(const Brain& brain, const RuleAgent& agent);

// The modes of "osAutomation" that mean something; every other text asks.
inline constexpr std::string_view kOsAutomationOff = "off";
inline constexpr std::string_view kOsAutomationAsk = "ask";
inline constexpr std::string_view kOsAutomationAuto = "auto";

// The "osAutomation" setting as text: "ask" when absent or falsy, a text as it stands, "auto"
// for any other truthy value. This is the agent's own reading.
std::string os_automation_mode(const Json& settings);

// The same setting as the gates of requests from outside this computer (the account cloud, the
// local bridge) read it: a text as it stands, anything else "ask". The settings window writes
// only texts, so a true or a 1 put there by other means never lets an outside request act
// unasked.
std::string os_automation_outside_mode(const Json& settings);

}  // namespace velmora
