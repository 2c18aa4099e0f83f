#pragma once
// Every run of a workflow graph goes through run_graph: it holds the brain's busy flag for the
// whole run, announces the run, walks the graph, keeps the run's record under "workflowRuns" and
// its summary as the graph's "lastRun", notifies the desktop of a scheduled run's end, and after
// a failure starts the graphs that watch for failures.
//
// Sources: "manual" (pinned node data is used), "chat", "schedule" (a desktop notification at
// the end), "webhook" and "error" (a failed run of its own starts no error triggers).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brain/services.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;
struct GraphRunServices;

inline constexpr std::string_view kWorkflowRunsKey = "workflowRuns";
inline constexpr size_t kMaxRunsPerGraph = 25;
// The message of a run whose task was cancelled before the run ended.
inline constexpr std::string_view kStoppedBeforeFinishText = "Stopped before it finished.";

// Whether run_graph takes the busy flag itself or its caller holds it already (a caller that
// must answer at once whether the run starts); either way the run releases it.
enum class BusyFlag { take, held };

// The busy flag a caller took for a run it starts as a task of its own: freed when the task never
// gets to run (a task group that is exiting drops it unstarted, and exit destroys the frames of
// tasks not yet run), handed to the run once it starts.
class HeldBusyFlag {
public:
    explicit HeldBusyFlag(std::shared_ptr<Brain> brain) : brain_(std::move(brain)) {}
    HeldBusyFlag(HeldBusyFlag&& other) noexcept : brain_(std::move(other.brain_)) {}
    HeldBusyFlag& operator=(HeldBusyFlag&&) = delete;
    ~HeldBusyFlag();
    // The run's own guard frees the flag from now on.
    void hand_over() { brain_.reset(); }

private:
    std::shared_ptr<Brain> brain_;
};

// Runs `graph` with `input` from `start` (the start rules pick the nodes when it is none or not
// in the graph). Answers the run record it kept ({id, source, status, message, startedAt,
// finishedAt, nodes, droppedNodes?}), or none when the brain was busy, which the user is told.
// Returns once the run, its record, its notification and the error-triggered runs are done.
// A task cancelled before the run ends still records it as "stopped" ("Stopped before it
// finished."), stamps the graph, announces the end and frees the busy flag.
Task<std::optional<Json>> run_graph(std::shared_ptr<Brain> brain, const GraphRunServices& services, std::string source,
                                    std::optional<std::string> start, Json graph, Json input,
                                    BusyFlag busy = BusyFlag::take);

// Puts the run first in the graph's history (at most 25 kept) and drops the histories of graphs
// that are gone, in one update of "workflowRuns". A graph that is gone itself gets no history.
void record_run(Brain& brain, const std::string& graph_id, Json run);

// Runs the stored graph of this id with the input {}; when there is none, the user is told "That
// workflow no longer exists.".
Task<void> run_workflow_by_id(std::shared_ptr<Brain> brain, const GraphRunServices& services, std::string graph_id,
                              std::string source, std::optional<std::string> start = std::nullopt);

// The brain's road to run_graph at the end of a turn that asked for a run: source "chat".
// `services` outlives the brain.
ChatGraphRunner chat_graph_runner(const GraphRunServices& services);

}  // namespace velmora
