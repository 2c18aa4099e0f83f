#pragma once
// A conversation's long task, worked in rounds for longer than one agent turn could: each round
// the Manager plans one subtask with acceptance criteria, the Executor carries it out in a fresh
// context and the Auditor checks the work against the criteria with read-only tools. Only
// audited results count as progress; a subtask that fails its audit is retried a few times and
// then given up, so the Manager plans around it.
//
// The run holds the brain's busy flag from start to end. It stops when the Manager says the
// goal is done or cannot be reached, and pauses at the round limit, at the money budget, on the
// user's stop, when the Manager's replies cannot be read, or when a model call fails. The state
// is saved after the start, after every recorded round and at the end; a resume continues it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/brain.hpp"
#include "brain/longtask/longtask_records.hpp"
#include "brain/rules/agents.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

// Read afresh at the start of every run, so a raised limit lets a paused task go on.
struct LongTaskLimits {
    uint32_t max_rounds = 10;     // longTaskMaxRounds, 1 to 30
    uint32_t executor_steps = 20;  // longTaskExecutorSteps, 1 to 120
    uint32_t max_retries = 2;     // longTaskMaxRetries, 0 to 5
    double budget_euro = 2.0;     // taskBudgetEuro, 0 and up; 0 is no budget
};

// The counts take only JSON integers (5.0 and "5" give the default) and clamp them; the budget
// takes any number, a negative one as 0.
LongTaskLimits long_task_limits(const Json& settings);

enum class LongTaskRole { manager, executor, auditor };

// A new task: version 1, running, nothing done, created and updated `now_ms`.
LongTaskState new_long_task_state(std::string goal, std::vector<std::string> constraints, uint64_t now_ms);

// The role's catalogue agent, copied (a bare "primary" profile named after the role when the
// catalogue has none). Without a model of its own it takes the role's model setting when that
// is not blank; the Executor always gets `executor_steps` as its step limit.
AgentProfile long_task_role_profile(LongTaskRole role, const AgentCatalogue& catalogue, const Json& settings,
                                    uint32_t executor_steps);

// Appends {"role": "assistant", "text"} to the conversation's stored messages, then emits
// {"type": "assistant", "text"}.
void append_assistant_message(Brain& brain, std::string_view conversation, std::string text);

// One run of the conversation's long task. With `request`, a new task for its goal and
// requirements, unless the conversation's stored task is still running or paused, which is
// resumed and the request ignored; without one, the stored task is resumed whatever its status.
// Ends at once with the busy notice when another run holds the brain.
Task<void> run_long_task(std::shared_ptr<Brain> brain, std::string conversation,
                         std::optional<LongTaskRequest> request);

// The brain's LongTaskRunner: spawns run_long_task as a task of the brain and returns.
void spawn_long_task(std::shared_ptr<Brain> brain, std::string conversation, std::optional<LongTaskRequest> request);

}  // namespace velmora
