#include "brain/rules/run_rules.hpp"

#include <optional>

#include "brain/brain.hpp"
#include "brain/rules/agents.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

// The acting tools a site set to "ask" asks for.
constexpr std::string_view kSiteAskTools[] = {
    "click", "click_at", "fill", "select_option", "navigate", "close_tab", "press_key", "go_back", "upload_image",
};

}  // namespace

PermissionRules site_permission_rules(const Json& site_permissions) {
    PermissionRules rules;
    for (const auto& [host, value] : object_entries(site_permissions)) {
        if (!value.is_string()) continue;
        const auto& choice = value.get_ref<const std::string&>();
        if (choice == "auto") {
            rules.push_back(new_permission_rule("*", host, PermissionAction::allow));
        } else if (choice == "blocked") {
            rules.push_back(new_permission_rule("*", host, PermissionAction::deny));
        } else if (choice == "ask") {
            for (auto tool : kSiteAskTools) rules.push_back(new_permission_rule(std::string(tool), host, PermissionAction::ask));
        }
    }
    return rules;
}

PermissionRules permission_rules(const Brain& brain, const RuleAgent& agent) {
    const AgentsConfig cfg = load_agents_config(*brain.app.store);

    const Json* mode = json_member(cfg.settings, "permissionMode");
    PermissionRules rules = mode_permission_rules(mode && mode->is_string() ? mode->get_ref<const std::string&>() : "");

    std::optional<std::string> name;
    if (agent.kind == RuleAgent::Kind::current_run) name = run_agent(brain);
    if (agent.kind == RuleAgent::Kind::named) name = agent.name;
    const AgentProfile* profile = nullptr;
    if (name && !name->empty()) profile = find_agent(cfg.agents, agent_key(*name));
    if (profile) {
        const auto own = clone_permission_rules(profile->rules);
        rules.insert(rules.end(), own.begin(), own.end());
    } else {
        const Json* permission = json_member(cfg.config, "permission");
        const auto from_config = permission_rules_from_value(permission ? *permission : Json());
        rules.insert(rules.end(), from_config.begin(), from_config.end());
    }

    const auto sites = site_permission_rules(cfg.sitePermissions);
    rules.insert(rules.end(), sites.begin(), sites.end());
    return rules;
}

std::string os_automation_mode(const Json& settings) {
    const Json* v = json_member(settings, "osAutomation");
    if (!v || is_falsy(*v)) return "ask";
    if (v->is_string()) return v->get<std::string>();
    return "auto";
}

std::string os_automation_outside_mode(const Json& settings) {
    const Json* v = json_member(settings, "osAutomation");
    if (v && v->is_string()) return v->get<std::string>();
    return std::string(kOsAutomationAsk);
}

}  // namespace velmora
