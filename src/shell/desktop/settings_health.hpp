#pragma once
// The setup checklist of the options page: is a provider usable, is a model chosen, how much may
// the agent do without asking, is memory on, are the MCP connectors up; with a score 0-100.
// Judged from the stored values alone, raw (without defaults), never contacting a service.
#include <string>

#include "util/json.hpp"

namespace velmora {

class Store;

// The stored values the checklist reads; a missing key is null. Wrong types count as empty.
struct SettingsHealthInputs {
    Json settings;
    Json cloudSession;
    Json chatgptAuth;
    Json googleAuth;
    Json mcpServers;
    Json mcpStatus;
};

// Whether a provider id can answer with what is stored (a key, a sign-in, an endpoint, a running
// local model), and its name for people; an unknown id is never ready.
struct ProviderState {
    bool ready;
    const char* label;
};
ProviderState judge_provider(const std::string& provider, const SettingsHealthInputs& inputs);

SettingsHealthInputs read_settings_health_inputs(const Store& store);

// {score, level, title, summary, provider, safeDefaultsNeeded, checks[5], platform}.
Json compute_settings_health(const SettingsHealthInputs& inputs);

// Body of the IPC command `settings_health` (no arguments): reads the "local" area. Never fails.
Json settings_health(const Store& store);

}  // namespace velmora
