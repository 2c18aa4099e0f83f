#pragma once
// Graphs that run when another graph's run fails: a graph with a trigger.error node whose
// "workflowId" names the failed graph (or is empty: every graph) runs from that node with a
// description of the failure as its input, source "error". A failed run of source "error"
// starts none, so error handlers never set each other off.
#include <memory>
#include <string>
#include <vector>

#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;
struct GraphRunServices;

struct ErrorTriggerMatch {
    std::string graph_id;  // texts of the ids (js_string_or_undefined)
    std::string node_id;
};

// In list order, at most one match a graph (its first trigger.error node that watches the failed
// graph); never the failed graph itself, nor a disabled graph.
std::vector<ErrorTriggerMatch> find_error_triggers(const Json& graphs, const Json& failed_graph,
                                                   const std::string& failed_id);

// Runs every matching graph, one after the other, each read again from the store right before it
// runs (one deleted meanwhile is skipped). Never fails.
Task<void> error_trigger_fanout(std::shared_ptr<Brain> brain, const GraphRunServices& services, Json failed_graph,
                                std::string message, std::string run_id);

}  // namespace velmora
