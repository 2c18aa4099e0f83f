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
#include "workflows/run/step_records.hpp"

namespace velmora {

inline constexpr size_t kMaxStepRecords = 250;
inline constexpr uint64_t kMaxNodeExecutions = 4000;

// The index of one graph for one run, or for one sub-workflow run inside it. Built once; only
// the set of loops in progress and the index of the scope's node outputs change while it is in
// use. It points into the graph it was built from (nothing of the graph is copied), which must
// outlive it and stay as it is.
struct GraphRunContext {
    std::vector<const Json*> nodes;                      // as stored, not normalised
    Json graph_id;                                       // null when the graph has none
    std::unordered_map<std::string, size_t> node_index;  // key → position; the later of two wins
    // Key of an edge's "from" → the edges leaving that node, in graph order. Only edges whose
    // both ends name a node are here; all others play no part in the run.
    std::unordered_map<std::string, std::vector<const Json*>> edges_by_source;
    std::unordered_map<std::string, uint64_t> incoming_count;  // no entry: no incoming edge
    // Keys of the flow.forEach nodes of this graph whose batches are running: a queued node with
    // one of these keys is skipped, so a body edge back to its loop does nothing. It belongs to
    // the context, not the run: a sub-workflow of the same graph, or one whose node ids happen
    // to be the same, has a context of its own and runs all of its nodes.
    std::unordered_set<std::string> active_loops;
    // Where each id of the "nodes" object of the loops' scope lies in that object, so that
    // recording a node's output does not compare its id with every earlier node's. Belongs to
    // the one object it was built for (its members' storage and count); rebuilt for any other.
    struct NodeOutputIndex {
        const void* object = nullptr;
        std::unordered_map<std::string, size_t> at;
    } node_outputs;
};

// What every loop of one run shares, nested loops and sub-workflows included.
struct GraphRunState {
    std::vector<PendingStepRecord> records;  // step records, at most kMaxStepRecords
    uint64_t dropped = 0;                    // step records not kept because the list was full
    // The vars and env as the records keep them, shared by the steps that see the same values.
    SharedRecordedValues recorded_vars;
    SharedRecordedValues recorded_env;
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
// The context points into its graph: a temporary one would be gone before the context is used.
GraphRunContext build_run_context(Json&& graph) = delete;
GraphRunState new_graph_run_state(bool manual_run);

bool has_node(const GraphRunContext& context, std::string_view key);
// The ids (null when missing) of the nodes whose "type" is exactly the text "trigger.manual".
std::vector<Json> manual_trigger_ids(const std::vector<const Json*>& nodes);
// The ids of the nodes that are not notes and have no incoming edge.
std::vector<Json> root_node_ids(const std::vector<const Json*>& nodes,
                                const std::unordered_map<std::string, uint64_t>& incoming_count);
// The ids of the first `n` nodes that are not notes.
std::vector<Json> runnable_node_ids(const std::vector<const Json*>& nodes, size_t n);
// What the side panel lists while the graph runs: {id, type, title ("" when none)} of every node
// that is neither a trigger nor a note.
Json graph_step_list(const Json& nodes);

// The ids a run starts from: the given start node when the graph has it (looked up as a text),
// else the manual triggers, else the nodes without incoming edges, else the first node that is
// not a note; none when every node is a note.
std::vector<Json> seed_run_queue(const GraphRunContext& context, const std::optional<std::string>& start);

}  // namespace velmora
