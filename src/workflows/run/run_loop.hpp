#pragma once
// The engine that walks a workflow graph: one node at a time from a queue, each step reported to
// the side panel and kept as a step record, each output sent along the edges whose port the node
// fired. It also holds the rules that are not a node's own business: notes are skipped, a
// flow.merge node waits for its edges, a disabled node passes its input on, the run stops at its
// execution limit, at the user's stop, or when a failed node says so.
//
// The run driver awaits one loop per run; the node step awaits more of them inside a step (one
// per flow.forEach batch, one per sub-workflow). Every loop of a run shares the run's GraphRun.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/rules/agents.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "workflows/nodes/expression_scope.hpp"
#include "workflows/nodes/node_executor.hpp"
#include "workflows/run/run_context.hpp"

namespace velmora {

class Brain;
class DesktopNotifier;
class ScriptClient;

// What templates and node executors see: vars, nodes, env, the node's input, the loop's item
// and index.
using RunScope = ExpressionScope;

// A node's ports and output, or its error text.
using StepResult = Result<NodeOutcome>;

// The pause before a failed node is tried again. Tests record it instead of waiting.
using RetryWait = std::function<Task<void>(std::chrono::milliseconds)>;

// Waits on an Asio timer of the calling task; cancelled with the task.
Task<void> wait_on_timer(std::chrono::milliseconds wait);

// What the engine needs besides the brain. Outlives every run it is handed to.
struct GraphRunServices {
    ScriptClient& scripts;
    // flow.notify's and the scheduled runs' desktop notification; without one, none is shown.
    const DesktopNotifier* notifier = nullptr;
    // How often flow.wait looks at the user's stop besides waking on it.
    std::chrono::milliseconds wait_poll{200};
    RetryWait retry_wait = wait_on_timer;
};

// What every loop of one run shares: the brain, the services, the agents configuration read once
// at the start, and the outcome.
struct GraphRun {
    std::shared_ptr<Brain> brain;
    const GraphRunServices& services;
    AgentsConfig agents;
    GraphRunState state;
};

inline constexpr size_t kRecordedValueChars = 20000;
inline constexpr size_t kRecordedVariableChars = 2000;
inline constexpr size_t kPreviewChars = 600;

// Runs the queue to its end and answers the output of its last successful step (none when no
// step succeeded). Never fails: every problem ends up in run.state. The context and scope are
// the caller's and outlive the loop.
Task<std::optional<Json>> make_run_loop(std::deque<RunQueueItem> queue, GraphRun& run, GraphRunContext& context,
                                        RunScope& scope, uint32_t depth);

// The edges leaving the node of this key (empty when none).
const std::vector<const Json*>& outgoing_edges(const GraphRunContext& context, const std::string& key);
// The inputs of a flow.merge node joined by its mode: "chooseBranch" the first that is not null,
// "combine" the members of the objects (a later one wins), anything else one array of every
// input that is not null, arrays spread.
Json merge_inputs(const Json& node, const std::vector<Json>& inputs);

struct CutValue {
    Json value;
    bool truncated = false;
};
// A value whose text (itself when a text, else its compact JSON) is longer than `limit`
// characters becomes the text of its first `limit` characters and "… [truncated]"; otherwise it
// stays as it is.
CutValue cut_output_text(const Json& value, size_t limit);
// The same when the caller has the value's text (as above) already.
CutValue cut_output_text(const Json& value, std::string_view text, size_t limit);
// The value as a record keeps it: redacted_for_record, then cut to `limit`; copied once.
CutValue recorded_value(const Json& value, size_t limit);
// The value's text, cut to 600 characters and "…".
std::string node_output_preview(const Json& value);
// The same of the value's text.
std::string node_output_preview_of(std::string_view text);
// Keeps the record while the run holds fewer than 250, else counts it as dropped.
void push_step_record(GraphRunState& state, PendingStepRecord record);

}  // namespace velmora
