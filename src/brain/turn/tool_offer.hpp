#pragma once
// What a run offers the model and by which rules: the permission rules a run decides by (fixed
// for the run), the tools it is shown (every tool the rules do not deny on every site), and the
// memory it recalls into its system prompt.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brain/rules/agents.hpp"
#include "brain/rules/permissions.hpp"
#include "brain/rules/run_rules.hpp"
#include "platform/async/runtime.hpp"
#include "providers/reply.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

// The mode's rules, then the agent's own (or, with no agent, the "permission" value of `config`).
PermissionRules turn_permission_rules(const Json& settings, const std::optional<AgentProfile>& profile,
                                      const Json& config);

// What the brain's tools offer a run under `rules`; empty when the brain has no tools.
Json offered_tools(Brain& brain, const PermissionRules& rules, bool subagent);

// The agent's own temperature and topP over the settings' (one JSON cannot hold becomes null).
void apply_profile_sampling(Json& settings, const AgentProfile& profile);

// One step's tool calls, strictly one after another, as the tool results of the conversation:
// {"id", "name", "content"} (and "image"), in call order. After a stop the remaining calls are
// answered "Stopped by the user." without running; a call whose arguments were cut off is never
// run; a repeated call gets its note; page actions are followed by the paced pause.
Task<Json> run_step_tool_calls(std::shared_ptr<Brain> brain, const std::vector<ToolCall>& calls, const Json& settings,
                               const RuleAgent& agent, std::map<std::string, uint32_t>& repeats);

struct RecalledMemory {
    std::string text;  // the hits as the prompt shows them, joined by blank lines
    size_t hits = 0;
    bool empty() const { return hits == 0; }
};

// The saved notes most relevant to `text`, when memory and its automatic recall are on and
// something is saved.
Task<RecalledMemory> recall_memory(std::shared_ptr<Brain> brain, std::string text, Json settings);

}  // namespace velmora
