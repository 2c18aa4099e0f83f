#pragma once
// What the brain drives in the other subsystems: the local bridge client, remote control through
// the account cloud, the MCP connections, the workflow triggers and the cloud mirror of brain
// events. Each subsystem implements its interface and the setup step hands the implementations
// to the brain; a missing one (a subsystem not built in) is simply skipped.
//
// Two shapes, by what the brain asks of the other side:
//   - an interface (a class with virtual members) for a service with several calls or a state of
//     its own: the bridge, remote control, the MCP servers, the triggers, the cloud link, the
//     tools, the screen share; tests hand in a small implementation of their own;
//   - a std::function hook for one call: the graph runner, the page rememberer and the workflow
//     messages, which live in folders the brain may not include, and the port router and the
//     long-task runner, which live in the brain's own folders but stay hooks so that a test can
//     record what the brain asked of them, or leave the router out, without starting the real one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brain/rules/run_rules.hpp"
#include "platform/async/runtime.hpp"
#include "providers/reply.hpp"
#include "shell/events/ports.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

class BridgeService {
public:
    virtual ~BridgeService() = default;
    // The local bridge client for one generation on one port. The brain aborts it by cancelling
    // the task, so it must wait only on cancellable operations.
    virtual Task<void> run_bridge(std::shared_ptr<Brain> brain, uint64_t generation, uint16_t port) = 0;
    // Records the bridge's status ("off", ...) where the pages see it.
    virtual void set_bridge_status(Brain& brain, std::string_view status) = 0;
};

// The cloud's switches, each brought in line with the settings: the device connection to the
// account cloud (remote control), the local bridge client and the approval scope of remote
// requests.
class RemoteControl {
public:
    virtual ~RemoteControl() = default;
    // Starts, keeps or ends the device connection to the account cloud to match the settings.
    virtual Task<void> sync_remote_control(std::shared_ptr<Brain> brain) = 0;
    // Starts, restarts or stops the local bridge client to match the settings. Waits on nothing.
    virtual void apply_bridge_setting(Brain& brain) = 0;
    // Takes the approval scope of remote requests from the settings.
    virtual void apply_remote_approval_scope(Brain& brain) = 0;
    // The bridge, then remote control, every `period`; the first time one period after the start.
    // Never ends by itself.
    virtual Task<void> reapply_link_settings_loop(std::shared_ptr<Brain> brain,
                                                  std::chrono::steady_clock::duration period) = 0;
};

class McpServers {
public:
    virtual ~McpServers() = default;
    // Brings the MCP connections in line with "mcpServers" and the stored "mcpAuth:" records.
    virtual Task<void> sync_mcp_servers(std::shared_ptr<Brain> brain) = 0;
    // The connected servers' tools for the side panel, as the model is offered them: [{name
    // (the name the agent calls), server, tool, description, schema}].
    virtual Json router_tools(Brain&) { return Json::array(); }
};

class WorkflowTriggers {
public:
    virtual ~WorkflowTriggers() = default;
    virtual Task<void> register_schedule_triggers(std::shared_ptr<Brain> brain) = 0;
    virtual Task<void> register_webhook_triggers(std::shared_ptr<Brain> brain) = 0;
};

class CloudLink {
public:
    virtual ~CloudLink() = default;
    // Polls the account cloud for the approval of the device link with this poll token until it
    // is approved or `expires_at_ms` (milliseconds since 1970) passes, and then finishes the flow.
    // The brain aborts it by cancelling the task, so it must wait only on cancellable operations.
    virtual Task<void> device_link_poll_task(std::shared_ptr<Brain> brain, std::string poll_token,
                                             uint64_t expires_at_ms) = 0;
    // The device link stored in "linkFlow" as the last run left it: forgotten when it expired,
    // else taken up again with its poller.
    virtual void resume_link_flow(Brain& brain) = 0;
};

// The screen this computer shares with a peer, as the side panel shows it.
class ScreenShare {
public:
    virtual ~ScreenShare() = default;
    // The current session's description, or null when nothing is shared.
    virtual Json screen_share_session(Brain& brain) = 0;
    // Ends the current session, if any.
    virtual void screen_share_stop(Brain& brain) = 0;
};

// What a tool call gave the model: the text, and an image {mediaType, data} from a screenshot.
struct ToolResult {
    std::string id;
    std::string name;
    std::string text;
    std::optional<Json> image;
};

// The agent's hands, implemented by the tools subsystem: the catalogue a run offers the model
// and the road every tool call of an agent turn or a sub-agent takes (permission rules, the
// user's confirmation, the tool itself, the "tool" and "tool_result" events).
class AgentTools {
public:
    virtual ~AgentTools() = default;
    // The tool definitions {name, description, parameters} a run is shown, in catalogue order:
    // every built-in and MCP tool but those `rules` deny on every site (and, for a sub-agent,
    // spawn_subagents).
    virtual Json tool_definitions(Brain& brain, const PermissionRules& rules, bool subagent) = 0;
    // Never fails: refusals and tool errors are the result's text.
    virtual Task<ToolResult> run_tool_call(std::shared_ptr<Brain> brain, ToolCall call, Json settings,
                                           RuleAgent agent, bool emit_events) = 0;
};

// The cloud account's copy of what the brain tells the side panel.
class CloudMirror {
public:
    virtual ~CloudMirror() = default;
    // Called on the emitting thread with every brain event, after the page was handed its copy,
    // so one thread's events arrive in emit order. Must not wait: at most it queues.
    virtual void mirror_brain_event(Json event) = 0;
};

struct LongTaskRequest;

// What a turn's end hands on. The workflow engine runs the graph a chat asked for (the graph
// object, the id of its chat trigger when it has one, the run's input).
using ChatGraphRunner =
    std::function<Task<void>(std::shared_ptr<Brain>, Json graph, std::optional<std::string> start, Json input)>;
// Starts a conversation's long task as a task of the brain and returns at once: the new task
// given, or, without one, the stored task resumed. The run takes the busy flag itself.
using LongTaskRunner =
    std::function<void(std::shared_ptr<Brain>, std::string conversation, std::optional<LongTaskRequest> task)>;
// Saves the page open in the active tab to memory; the sentence that tells the user how it went.
using PageRememberer = std::function<Task<std::string>(std::shared_ptr<Brain>)>;
// The side panel's workflow messages (running, replaying, editing, previewing). Called by the
// router, which has refused those a busy brain cannot take; starts its work and returns at once.
using WorkflowMessages = std::function<void(std::shared_ptr<Brain>, Json message)>;

// The task that serves the side panel's port: it takes the queue's messages one at a time and
// ends once the queue is closed and empty.
using PortRouter = std::function<Task<void>(std::shared_ptr<Brain>, std::shared_ptr<PortQueue>)>;

struct BrainServices {
    std::shared_ptr<BridgeService> bridge;
    std::shared_ptr<RemoteControl> remote;
    std::shared_ptr<McpServers> mcp;
    std::shared_ptr<WorkflowTriggers> workflows;
    std::shared_ptr<CloudLink> cloud_link;
    // Without tools a run offers the model none, and a call it makes anyway is answered with a
    // sentence saying so.
    std::shared_ptr<AgentTools> tools;
    std::shared_ptr<ScreenShare> screen_share;
    ChatGraphRunner run_chat_graph;
    LongTaskRunner run_long_task;
    PageRememberer remember_page;
    WorkflowMessages workflow_messages;
    // Without a router an attached port's queue is closed at once: its messages are dropped.
    PortRouter port_router;
};

}  // namespace velmora
