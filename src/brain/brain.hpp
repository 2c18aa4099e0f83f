#pragma once
// The brain record: the one object all brain code shares, one per application, handed around as
// a shared_ptr. It keeps no settings and no stored data (those are read from the store on every
// use), only run-time state, each part behind a lock of its own so that unrelated features never
// wait for each other. A part's lock is held for a few reads or writes and never across an
// await, an event emission, a web-view call or another part's lock.
//
// The run state is the centre: one busy flag lets one run (an agent turn, a long task, a
// workflow-graph run or a step replay) work at a time; the stop flag and the run's cancel signal
// are how the user's stop reaches it.
//
// A part with a header of its own (another subsystem's record, the memory, the price cache, the
// prompt cache) is held through a pointer to a forward-declared type, so that the many files
// including this one do not compile those headers too.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brain/cloud_price_table.hpp"
#include "brain/services.hpp"
#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"
#include "providers/context.hpp"
#include "shell/events/ports.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"

namespace velmora {

struct AppState;
class CloudPriceCache;
struct CloudLinkState;
struct CloudState;
class HttpClient;
class Memory;
struct PendingGraphRun;
class ToolRegistry;
class WorkspacePromptCache;

// What a busy brain answers a second start.
inline constexpr std::string_view kBusyText = "Busy — finishing the current task first.";

struct RunState {
    std::optional<std::string> conversation;  // the run's conversation id; tags its events
    std::optional<std::string> agent;         // label of the agent the turn runs as
    std::shared_ptr<StopSignal> cancel;       // fired by a stop; wakes all of the turn's waits
    bool busy = false;
    bool stop = false;  // the user asked the current run to stop; never set while idle
    // The run's cloud prices, so the sub-agents it spawns are priced on the same table, and what
    // they spent since the run last looked: the run's budget covers its sub-agents too.
    std::optional<CloudPriceTable> prices;
    double delegated_cost_euro = 0;
    // The workflow graphs the agent saved or changed during this run: running one of them is a
    // graph the person has not seen run, so mode "ask" asks first.
    std::vector<std::string> saved_graphs;
};

struct ConfirmAnswer {
    bool approved = false;
    bool always = false;  // remember the approval
};

// Who asked. A settings change may answer only the questions its settings govern: a tool call's
// rule question (`site_rules`) by the permission rules, a system-action gate's question
// (`system_gate`) by "osAutomation". Requests from outside this computer (remote command
// approvals, folder-share and screen-share consents) are answered only by the user. The zero
// value is `outside`, so an origin left unset fails closed.
enum class ConfirmOrigin { outside, site_rules, system_gate };

struct PendingConfirmation {
    // Every creator names the origin: none is assumed, so a new kind of request from outside
    // can never be taken for a local one.
    PendingConfirmation(Json request, OneShotSender<ConfirmAnswer> answer, ConfirmOrigin origin)
        : request(std::move(request)), answer(std::move(answer)), origin(origin) {}

    Json request;  // the "confirm" event as announced: {type, id, action, host}
    OneShotSender<ConfirmAnswer> answer;
    ConfirmOrigin origin;
    // Whether the "confirm" event is out. Until it is, whoever answers leaves the
    // "confirm_resolved" to the asker, so the panel never sees an answer before its question.
    bool announced = true;
};

// A confirmation taken out of the map to be answered.
struct TakenConfirmation {
    std::string id;
    PendingConfirmation confirmation;
    bool announce;  // false: its asker announces the answer once its own "confirm" is out
};

// What a walk over the pending confirmations copies out.
struct PendingConfirmationInfo {
    std::string id;
    std::string tool;  // the action's "name", "" when missing or falsy
    std::string site;  // the request's "host"; "system" for a desktop action
    ConfirmOrigin origin = ConfirmOrigin::outside;  // copied from the confirmation
};

// The pending confirmations in the order they were asked.
class PendingConfirmations {
public:
    // Replaces an entry under the same id and hands it back: drop it after the lock is released,
    // which answers its waiter as refused.
    std::optional<PendingConfirmation> insert(std::string id, PendingConfirmation confirmation);
    // Takes one entry out to be answered with `approved`. An entry not yet announced keeps that
    // answer here for its asker to announce (mark_announced).
    std::optional<TakenConfirmation> take(std::string_view id, bool approved);
    std::vector<TakenConfirmation> take_all(bool approved);
    // Called by the asker right after its "confirm" event: nullopt while the question is still
    // pending (its answerer announces from now on), else the answer that came first, for the
    // asker to announce.
    std::optional<bool> mark_announced(std::string_view id);
    std::vector<PendingConfirmationInfo> list() const;
    // Copies of the "confirm" events already out, in the order they were asked, for a panel
    // that connects later. One not yet announced is left to its asker.
    std::vector<Json> announced_requests() const;
    size_t size() const { return entries_.size(); }

    // One step of a walk over the entries in the order they were asked; `cursor` starts at 0.
    std::optional<PendingConfirmationInfo> next(size_t& cursor) const;

private:
    std::vector<std::pair<std::string, PendingConfirmation>> entries_;
    // Answers that came before their question was announced, by id, until the asker takes them.
    std::vector<std::pair<std::string, bool>> early_answers_;
};

// A long task to start when the current turn ends.
struct LongTaskRequest {
    std::string goal;
    std::vector<std::string> requirements;
    std::optional<std::string> conversation;  // of the run that asked for it
};

// The labels of the elements the last page reading numbered, by element index.
using ElementLabels = std::map<int64_t, std::string>;

class Brain : public PortBrain, public std::enable_shared_from_this<Brain> {
public:
    // Create it with std::make_shared: its tasks keep it alive through shared_from_this.
    // The model calls of every brain task go through `providers`, built on `http` (tests aim its
    // endpoints at a fake server and shorten its limits) and `cloud_token`, the cloud session's
    // access token for the cloud's models (none until the cloud link gives one).
    Brain(AppState& app, Runtime& runtime, BrainServices services = {}, std::shared_ptr<HttpClient> http = nullptr,
          ProviderEndpoints endpoints = {}, ProviderTimings timings = {}, CloudTokenFn cloud_token = {});
    ~Brain() override;
    Brain(const Brain&) = delete;
    Brain& operator=(const Brain&) = delete;

    AppState& app;  // the store, the event bus, the port table and the views
    Runtime& runtime;
    const std::shared_ptr<HttpClient> http;
    const BrainServices services;
    const ProviderContext providers;
    // The user's saved notes and pages ("knowledge") and their search (brain/memory).
    const std::unique_ptr<Memory> memory;

    Locked<RunState> run_state;
    Locked<PendingConfirmations> confirmations;
    RouterPort port;  // the side panel's current port; locked inside
    // Declared by the subsystems they belong to (workflows/graphs/graph_run_request.hpp,
    // cloud/link_state.hpp, cloud/cloud_state.hpp).
    const std::unique_ptr<Locked<std::optional<PendingGraphRun>>> pending_graph_run;
    Locked<std::optional<LongTaskRequest>> long_task_request;
    // The labels of the elements of the last page reading, by index: the runner names the
    // element of a click, fill or option choice with them. Every reading empties it first.
    Locked<ElementLabels> element_labels;
    // Every tool the agent can call, set once by the setup step (tools/tool_registry.hpp); none
    // until then, and in tests that run no tools.
    Locked<std::shared_ptr<const ToolRegistry>> tool_registry;
    const std::unique_ptr<Locked<CloudLinkState>> cloud_link;
    // The bridge slot and port, the approval scope of remote requests, the cloud mirror and the
    // last call notice.
    const std::unique_ptr<CloudState> cloud;
    // The cloud's model prices and where to fetch them (brain/cloud_prices.hpp).
    const std::unique_ptr<CloudPriceCache> cloud_prices;
    // The workspace prompt files live under the data folder; none in tests that use no files.
    std::optional<std::filesystem::path> data_dir;  // set once, before the first task starts
    // The last read of the workspace prompt files (brain/turn/prompts.hpp).
    const std::unique_ptr<WorkspacePromptCache> prompts;
    std::atomic<bool> ready{false};  // start-up has done its work; set once, never cleared
    // The brain's long-lived tasks (start-up, the store watcher, the router, the loops): exit
    // cancels and awaits them before the last store save.
    TaskGroup tasks;

    // PortBrain: the latest "sidepanel" port attaches here.
    RouterPort& router_port() override { return port; }
    void start_port_router(std::shared_ptr<PortQueue> queue) override;
};

// --- Run state ---------------------------------------------------------------------------

// Takes the busy flag: true when the brain was idle and now belongs to the caller (stop cleared,
// the previous run's identity dropped); false when busy, changing nothing. A caller that gets
// false refuses its run (most with emit_busy_notice); one that gets true records its identity
// and emits {"type": "running", "value": true}.
bool try_begin_busy(Brain& brain);

// Records who holds the brain, right after try_begin_busy gave true. A stop that came in between
// fires `cancel` at once, so the run cannot miss it. Ignored while the brain is idle.
void set_run_identity(Brain& brain, std::optional<std::string> conversation, std::optional<std::string> agent,
                      std::shared_ptr<StopSignal> cancel);
// The long-task runner's form: only the conversation.
void set_run_conversation(Brain& brain, std::optional<std::string> conversation);
// The agent turn names its agent before it knows its conversation.
void set_run_agent(Brain& brain, std::optional<std::string> agent);

// The current run's price table (none outside a priced cloud run).
void set_run_prices(Brain& brain, std::optional<CloudPriceTable> prices);
std::optional<CloudPriceTable> run_prices(const Brain& brain);
// Sub-agents add what they spent; the run takes the sum (leaving 0) to count it against its budget.
void add_delegated_cost(Brain& brain, double euro);
double take_delegated_cost(Brain& brain);

// Releases the busy flag and emits {"type": "running", "value": false} (never with "conv").
// Every run calls it on each of its ways out.
void end_run(Brain& brain);

bool agent_is_busy(const Brain& brain);
// True from a stop of the current run until that run ends or the next one begins.
bool stop_requested(const Brain& brain);
// The current run's stop signal, fired by a stop; none when nothing runs.
std::shared_ptr<StopSignal> run_cancel(const Brain& brain);
// Notes a graph the agent saved in the current run; whether it did.
void note_graph_saved(Brain& brain, std::string graph_id);
bool graph_saved_in_run(const Brain& brain, std::string_view graph_id);
std::optional<std::string> run_conversation(const Brain& brain);
std::optional<std::string> run_agent(const Brain& brain);

// The user's stop: marks the current run stopping and fires its cancel signal (after the lock is
// released), then answers every pending confirmation as refused. With no run it marks nothing,
// so the next confirmation is asked as usual.
void request_stop(Brain& brain);

// {"type": "info", "text": "Busy — finishing the current task first."}
void emit_busy_notice(Brain& brain);

// --- Pending confirmations ----------------------------------------------------------------

// A copy of what is pending, in the order it was asked.
std::vector<PendingConfirmationInfo> pending_confirmation_list(const Brain& brain);

// Answers one pending confirmation: removes it, emits "confirm_resolved" {id, approved} and hands
// the answer to its waiter. An id no longer pending is ignored.
void resolve_confirmation(Brain& brain, std::string_view id, bool approved, bool always);

// {"type": "confirm_resolved", "id", "approved"}
void emit_confirm_resolved(Brain& brain, const std::string& id, bool approved);

// --- Ready flag ---------------------------------------------------------------------------

void set_brain_ready(Brain& brain);
bool brain_ready(const Brain& brain);
// Returns once the ready flag is set, testing it every `poll`.
Task<void> wait_until_ready(std::shared_ptr<Brain> brain,
                            std::chrono::steady_clock::duration poll = std::chrono::milliseconds(25));

}  // namespace velmora
