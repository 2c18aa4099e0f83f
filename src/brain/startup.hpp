#pragma once
// The brain's start-up task, spawned once by the setup step. It brings the stored state to the
// current layout, marks the first start, writes the page context menus, starts watching the
// store and declares the brain ready; only then does it bring the long-running features in line
// with the settings: the local bridge, the approval scope of remote requests, a device link that
// was waiting for approval, long tasks the last run left running (paused with "app_restart"),
// remote control, the MCP servers, and last the workflow schedules and webhooks, so that no
// scheduled workflow fires before its MCP tools are there. It ends after spawning the periodic
// re-apply loop. What belongs to the cloud it reaches through the `RemoteControl` and `CloudLink`
// services.
#include <chrono>
#include <memory>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

struct BrainStartupOptions {
    std::chrono::steady_clock::duration reapply_period = std::chrono::seconds(30);
    // Fired, it ends the store watcher and the re-apply loop that start-up spawns; without it
    // they run as long as the program.
    std::shared_ptr<StopSignal> until;
};

// The two page context-menu items, as stored in "__contextMenus" of the "session" area.
Json default_context_menus();

// Reports nothing: each step handles its own failures, and a failed step does not keep the
// later ones from running.
Task<void> brain_startup(std::shared_ptr<Brain> brain, BrainStartupOptions options = {});

// Pauses, with "app_restart", every long task that "longtaskIndex" lists and that is still
// stored as running.
void pause_interrupted_long_tasks(Brain& brain);

}  // namespace velmora
