#pragma once
// One node's step for the run loop: pinned data in runs started by hand, flow.forEach and
// flow.subworkflow (which run further loops of the engine inside the step), and every other
// node through the node executor under its retry policy.
#include <chrono>
#include <cstdint>

#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "workflows/run/run_loop.hpp"

namespace velmora {

// Loops and sub-workflows nest at most this deep below the top-level loop.
inline constexpr uint32_t kMaxLoopDepth = 7;
inline constexpr size_t kMaxLoopItems = 1000;

// From the node's "retry" object: how often a failure is repeated (0 to 10) and the pause
// before each repeat (0 to 60 s; 1 s when not given).
struct RetryPolicy {
    uint32_t attempts = 0;
    std::chrono::milliseconds wait{1000};
};
RetryPolicy read_retry_policy(const Json& node);

// `node` lives in `context` and `scope` is the loop's; both outlive the step.
Task<StepResult> run_node_step(GraphRun& run, GraphRunContext& context, const Json& node, RunScope& scope,
                               uint32_t depth);

}  // namespace velmora
