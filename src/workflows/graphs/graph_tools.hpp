#pragma once
// The bodies of the agent's four graph tools: list_workflow_graphs, save_workflow_graph,
// run_workflow_graph and delete_workflow_graph. Each answers one text at once and never fails;
// none waits for the user or for a run (run_workflow_graph only fills the brain's pending graph
// run, which the turn's end takes). The tool table registers them.
#include <cstdint>
#include <string>

#include "util/json.hpp"

namespace velmora {

class Brain;
class Store;

// The graph `args` picks: by "id" when it is truthy (compared as a JSON value, so the number 5
// never finds the text "5", and a missing id is not retried by name), else by "name", trimmed and
// compared in lower case with each stored name. nullptr when none matches or `args` is no object.
const Json* find_workflow_graph(const Json& graphs, const Json& args);

std::string list_workflow_graphs_tool(const Store& store);
// Updates the graph the id names, else the one of the same name in any letter case, else creates
// one; what the canvas holds of a node the agent repeats (its place, pinned data, the error and
// retry settings the agent left out) is kept. `now` stamps the save.
std::string save_workflow_graph_tool(Brain& brain, const Json& args, uint64_t now = now_ms());
std::string run_workflow_graph_tool(Brain& brain, const Json& args);

// What mode "ask" asks about before these tools, as the question's label: a graph that would be
// saved with an HTTP request node or a credential marker (it can send what it reads, stored
// secrets included, to the hosts its HTTP nodes call), and a run of a graph the agent saved or
// changed in this run. The label names the graph and those hosts. None when no question is due.
std::optional<std::string> save_graph_question(const Json& args);
std::optional<std::string> run_graph_question(const Brain& brain, const Json& args);
// Removes every stored graph that shares the found graph's id.
std::string delete_workflow_graph_tool(Brain& brain, const Json& args);

}  // namespace velmora
