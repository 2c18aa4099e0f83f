#pragma once
// Running one node of a stored graph again with what it saw the last time the whole graph ran:
// its input, the run's vars and env, and the outputs of the nodes before it. A replay is a run of
// its own (source "step", id "s…") with the usual node events and a record in the graph's
// history, which later replays of the node skip. It sets no lastRun, shows no notification and
// starts no error triggers.
#include <memory>
#include <string>

#include "platform/async/runtime.hpp"

namespace velmora {

class Brain;
struct GraphRunServices;

inline constexpr const char* kStepGoneText = "That step no longer exists.";
inline constexpr const char* kStepCutText =
    "That step's recorded input was truncated (too large to replay faithfully) — run the whole workflow instead.";

// Everything it reports goes out as brain events. It holds the brain's busy flag from the moment
// it takes it to its end, on every way out.
Task<void> replay_workflow_step(std::shared_ptr<Brain> brain, const GraphRunServices& services, std::string graph_id,
                                std::string node_id);

}  // namespace velmora
