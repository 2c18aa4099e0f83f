#pragma once
// What one run of a workflow graph is carried by: the index of the graph it walks
// (GraphRunContext), the outcome the whole run shares (GraphRunState), one queued node
// (RunQueueItem), and how the first nodes are chosen. Nodes are found by their key
// (value_display of the id), never by the raw id, so the text "7" and the number 7 stay apart.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/json.hpp"

namespace velmora {

inline constexpr size_t kMaxStepRecords = 250;
inline constexpr uint64_t kMaxNodeExecutions = 4000;

// The index of one graph for one run, or for one sub-workflow run inside it. Built once; only
// the set of loops in progress changes while it is in use.
struct GraphRunContext {
    std::vector<Json> nodes;                             // as stored, not normalised
    Json graph_id;                                       // null when the graph has none
    std::unordered_map<std::string, size_t> node_index;  // key → position; the later of two wins
    // Key of an edge's "from" → the edges leaving that node (a JSON array), in graph order. Only
    // edges whose both ends name a node are here; all others play no part in the run.
    std::unordered_map<std::string, Json> edges_by_source;
    std::unordered_map<std::string, uint64_t> incoming_count;  // no entry: no incoming edge
    // Keys of the flow.forEach nodes of this graph whose batches are running: a queued node with
    // one of these keys is skipped, so a body edge back to its loop does nothing. It belongs to
    // the context, not the run: a sub-workflow of the same graph, or one whose node ids happen
    // to be the same, has a context of its own and runs all of its nodes.
    std::unordered_set<std::string> active_loops;
};

// What every loop of one run shares, nested loops and sub-workflows included.
struct GraphRunState {
    std::vector<Json> records;  // step records, at most kMaxStepRecords
    uint64_t dropped = 0;       // step records not kept because the list was full
    std::string status = "ok";  // "ok", "error" or "stopped"
    std::string message;
    uint64_t executions = 0;
    bool finished = false;    // once set, every loop of the run ends at its next look
    bool manual_run = false;  // only a run started by hand uses pinned node data
};

struct RunQueueItem {
    Json node;  // the node's id value as stored
    Json input;
    bool merged = false;  // the joined input of a flow.merge node, not to be collected again
};

GraphRunContext build_run_context(const Json& graph);
GraphRunState new_graph_run_state(bool manual_run);

bool has_node(const GraphRunContext& context, std::string_view key);
// The ids (null when missing) of the nodes whose "type" is exactly the text "trigger.manual".
std::vector<Json> manual_trigger_ids(const std::vector<Json>& nodes);
// The ids of the nodes that are not notes and have no incoming edge.
std::vector<Json> root_node_ids(const std::vector<Json>& nodes,
                                const std::unordered_map<std::string, uint64_t>& incoming_count);
// The ids of the first `n` nodes that are not notes.
std::vector<Json> runnable_node_ids(const std::vector<Json>& nodes, size_t n);
// What the side panel lists while the graph runs: {id, type, title ("" when none)} of every node
// that is neither a trigger nor a note.
Json graph_step_list(const Json& nodes);

// The ids a run starts from: the given start node when the graph has it (looked up as a text),
// else the manual triggers, else the nodes without incoming edges, else the first node that is
// not a note; none when every node is a note.
std::vector<Json> seed_run_queue(const GraphRunContext& context, const std::optional<std::string>& start);

}  // namespace velmora
