#pragma once
// The agent catalogue: the built-in agents, the user's "agents" array and the "agent" entries
// of the user's "config" object, merged afresh for every run. Nothing here is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brain/rules/permissions.hpp"
#include "settings/settings.hpp"
#include "util/json.hpp"

namespace velmora {

class Store;

struct AgentProfile {
    std::optional<double> temperature;  // none keeps the settings' value
    std::optional<double> topP;
    std::string name;   // the key lookups compare exactly; lower case for user agents
    std::string label;  // what the user sees
    std::string mode;   // "primary", "subagent" or "all"
    std::string color;
    std::string description;
    std::string prompt;
    std::string model;  // possibly "provider/model"; empty keeps the settings' model
    PermissionRules rules;
    std::optional<std::string> id;
    std::optional<uint32_t> maxSteps;  // 1..120
    bool hidden = false;
    bool native = false;       // built in
    bool modelPinned = false;  // model set by a "config" agent entry: a qualified one always switches provider
};

using AgentCatalogue = std::vector<AgentProfile>;

// What one agent run resolves once: the catalogue, the effective settings with the provider
// options of "config" applied, the "config" object and the site permissions.
struct AgentsConfig {
    AgentCatalogue agents;
    Json settings;
    Json config;           // always an object
    Json sitePermissions;  // an array or an object
};

// Nine built-ins, then the stored "agents" array, then the config's "agent" entries. The
// config's "permission" rules come before a built-in's own rules (after them,
// {"permission": "allow"} would lift the plan agent's denials) and before a user agent's own.
AgentCatalogue agent_catalogue(const Json& config, const Json& agents);

// The template with one user entry's keys applied; missing or null keys keep the template's.
AgentProfile parse_user_agent(AgentProfile tmpl, const Json& entry);

// The one rule that turns an agent's label (or a name the user typed) into its catalogue
// name: trimmed, then lower-cased. Every profile's name is agent_key of its label, so every
// look-up by label or name goes through it (" Foo " finds the agent keyed " Foo ").
std::string agent_key(std::string_view label_or_name);

// First profile whose name equals the text exactly.
const AgentProfile* find_agent(const AgentCatalogue& catalogue, std::string_view name);
// The profile of find_agent(agent_key(name)); none for a blank name.
std::optional<AgentProfile> find_agent_by_name(const AgentCatalogue& catalogue, std::string_view name);

// The agent a run uses: the requested name, else the config's "default_agent", else "build",
// each accepted only when it is neither a sub-agent nor hidden; else the first profile that is
// neither; none when there is no such profile.
std::optional<AgentProfile> resolve_agent(const AgentCatalogue& catalogue, const std::optional<std::string>& requested,
                                          const Json& config);

AgentProfile clone_agent(const AgentProfile& profile);

// The catalogue and effective settings from the stored values they come from; values of the
// wrong type count as missing.
AgentsConfig agents_config_from_values(const Json& stored_settings, const Json& stored_config,
                                       const Json& stored_agents, const Json& stored_site_permissions);

// The catalogue and settings of one agent run, read from the store's "local" area now.
AgentsConfig load_agents_config(const Store& store);

// Every member, in declaration order, absent optionals as null.
Json agent_profile_to_json(const AgentProfile& profile);
Json agent_catalogue_to_json(const AgentCatalogue& catalogue);

// The settings with the agent's model applied (see apply_agent_model in settings).
inline AppliedModel apply_agent_model(Json settings, const AgentProfile& profile) {
    return apply_agent_model(std::move(settings), profile.model, profile.modelPinned);
}

}  // namespace velmora
