#pragma once
// What a run offers the model and by which rules: the permission rules a run decides by (fixed
// for the run), the tools it is shown (every tool the rules do not deny on every site), and the
// memory it recalls into its system prompt.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "brain/rules/agents.hpp"
#include "brain/rules/permissions.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

// The mode's rules, then the agent's own (or, with no agent, the "permission" value of `config`).
PermissionRules turn_permission_rules(const Json& settings, const std::optional<AgentProfile>& profile,
                                      const Json& config);

// What the brain's tools offer a run under `rules`; empty when the brain has no tools.
Json offered_tools(Brain& brain, const PermissionRules& rules, bool subagent);

struct RecalledMemory {
    std::string text;  // the hits as the prompt shows them, joined by blank lines
    size_t hits = 0;
    bool empty() const { return hits == 0; }
};

// The saved notes most relevant to `text`, when memory and its automatic recall are on and
// something is saved.
Task<RecalledMemory> recall_memory(std::shared_ptr<Brain> brain, std::string text, Json settings);

}  // namespace velmora
