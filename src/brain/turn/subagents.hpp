#pragma once
// Sub-agents: a run hands one task to another agent, which works it through to a report, and the
// spawn_subagents tool that delegates a batch of independent tasks (side by side when they need
// no browser tab) or a chain of steps that pass their results on.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brain/cloud_price_table.hpp"
#include "brain/rules/agents.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

struct SubagentInput {
    std::string task;
    std::optional<AgentProfile> profile;
    std::optional<CloudPriceTable> prices;  // none: the sub-agent's replies are not priced
    Json settings;                          // the calling run's effective settings
    Json permission_source;                 // its "permission" gives the rules when there is no profile
};

struct SubagentOutcome {
    std::string text;
    double costEuro = 0;
    uint32_t steps = 0;
    bool hitStepLimit = false;
    // A model call failed and ended the run: the text is the error, not the agent's answer, so
    // a caller that judges the answer (the long task) can tell an outage from bad work.
    bool modelCallFailed = false;
    std::string failure;  // the failed call's sentence for people, when modelCallFailed
};

// Runs one sub-agent to its end: non-streamed model calls and tool calls until the model answers
// without tools, the step limit, a stop or a failure. Never fails: failures are the outcome's text.
Task<SubagentOutcome> subagent_turn_loop(std::shared_ptr<Brain> brain, SubagentInput input);

// The spawn_subagents tool: the combined reports as one text for the model.
Task<std::string> run_spawn_subagents(std::shared_ptr<Brain> brain, Json args, Json settings);

// One section of the spawn result.
std::string format_subagent_result(std::string_view title, const std::optional<AgentProfile>& profile,
                                   std::string_view text);

}  // namespace velmora
