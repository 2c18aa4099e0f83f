#pragma once
// The side panel's workflow messages, which the router hands over once it has refused those a
// busy brain cannot take: "run_workflow" (a saved step workflow replayed as an agent turn),
// "run_workflow_graph", "run_workflow_node" (one step again), "wf_eval" (an expression
// previewed against a step's last run, answered even while something runs) and "wf_chat" (the
// editor's chat). Work that takes time runs as tasks of the brain.
#include <memory>

#include "brain/services.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;
struct GraphRunServices;

inline constexpr size_t kEvalResultChars = 2000;

// The brain's WorkflowMessages over these services, which outlive the brain.
WorkflowMessages workflow_panel_messages(const GraphRunServices& services);

// One message; returns once its work is started.
void handle_workflow_panel_message(const std::shared_ptr<Brain>& brain, const GraphRunServices& services,
                                   const Json& message);

// The task of "run_workflow_node": the replay of that step.
Task<void> replay_step_task(std::shared_ptr<Brain> brain, const GraphRunServices& services, std::string graph_id,
                            std::string node_id);

// The answer to "wf_eval": {"text"} with the expression's value rendered in what the step saw
// (its text, or compact JSON, at most 2000 characters), or {"error"}.
Task<void> eval_workflow_expression(std::shared_ptr<Brain> brain, const GraphRunServices& services, Json message);

// {payload's members…, "type": "wf_eval_result", "id"}; only "type" and "id" when the payload
// is no object.
void emit_wf_eval_result(const Json& id, Brain& brain, const Json& payload);

}  // namespace velmora
