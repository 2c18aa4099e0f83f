#include "brain/startup.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "brain/brain.hpp"
#include "brain/longtask/longtask_records.hpp"
#include "brain/migration.hpp"
#include "brain/watcher.hpp"
#include "platform/log.hpp"
#include "shell/app_state.hpp"
#include "shell/events/storage_events.hpp"
#include "shell/store/store.hpp"

namespace velmora {
namespace {

constexpr std::string_view kLocal = "local";

StorageAnnounce announcer(Brain& brain) {
    return [&app = brain.app](const std::string& area, const Json& changes) {
        notify_storage_changed(app, area, changes);
    };
}

// One step that does not wait: its failure is logged and start-up goes on with the next step.
template <class Step>
void run_step_now(std::string_view what, Step&& step) {
    try {
        std::forward<Step>(step)();
    } catch (...) {
        log_task_failure("brain", what, std::current_exception());
    }
}

Task<void> until_fired(Task<void> task, std::shared_ptr<StopSignal> until) {
    using namespace asio::experimental::awaitable_operators;
    if (!until) {
        co_await std::move(task);
        co_return;
    }
    if (until->fired()) co_return;
    co_await (std::move(task) || until->wait());
}

Json menu_item(const char* id, const char* title, const char* context) {
    Json item = Json::object();
    item["id"] = id;
    item["title"] = title;
    item["contexts"] = Json::array({context});
    return item;
}

}  // namespace

Json default_context_menus() {
    return Json::array({menu_item("ask-selection", "Ask AI Velmora about \"%s\"", "selection"),
                        menu_item("summarize-page", "Summarize this page with AI Velmora", "page")});
}

void pause_interrupted_long_tasks(Brain& brain) {
    Store& store = *brain.app.store;
    const Json index = store.store_get(kLongTaskIndexKey);
    if (!index.is_array()) return;
    const StorageAnnounce announce = announcer(brain);
    for (const Json& entry : index) {
        if (!entry.is_string()) continue;
        const std::string& conversation = entry.get_ref<const std::string&>();
        auto state = load_long_task(store, conversation);
        if (!state || state->status != LongTaskStatus::running) continue;
        state->status = LongTaskStatus::paused;
        state->pause_reason = "app_restart";
        state->updated_ms = now_ms();
        save_long_task(store, conversation, *state, announce);
    }
}

Task<void> brain_startup(std::shared_ptr<Brain> brain, BrainStartupOptions options) {
    Store& store = *brain->app.store;
    const StorageAnnounce announce = announcer(*brain);

    try {
        migrate_state(store, announce);
    } catch (...) {
        log_task_failure("brain", "bringing the stored state up to date", std::current_exception());
    }

    if (!is_truthy(store.store_get("__installed"))) {
        Json items = Json::object();
        items["__installed"] = true;
        announce(std::string(kLocal), store.store_write_area(kLocal, items));
    }

    // Memory only, so written at every start; native code's own copy, not announced to the pages.
    Json menus = Json::object();
    menus["__contextMenus"] = default_context_menus();
    store.store_write_area("session", menus);

    // Subscribed before the brain is ready, so no change made after that is missed.
    brain->tasks.spawn("the store watcher", until_fired(watch_store_changes(brain, store.subscribe()), options.until));

    set_brain_ready(*brain);

    // Past the ready flag every step is guarded: one that fails is logged and the later ones
    // (remote control, MCP, the triggers, the re-apply loop) still start.
    const auto remote = brain->services.remote;
    if (remote) {
        run_step_now("the bridge", [&] { remote->apply_bridge_setting(*brain); });
        run_step_now("the remote approval scope", [&] { remote->apply_remote_approval_scope(*brain); });
    }
    if (auto link = brain->services.cloud_link) run_step_now("the device link", [&] { link->resume_link_flow(*brain); });
    run_step_now("pausing interrupted long tasks", [&] { pause_interrupted_long_tasks(*brain); });

    if (remote) co_await run_step("brain", "remote control", remote->sync_remote_control(brain));
    // The only step that waits; the triggers come after it so that no workflow fires before its
    // MCP tools are in line with the settings.
    if (auto mcp = brain->services.mcp) co_await run_step("brain", "MCP servers", mcp->sync_mcp_servers(brain));
    if (auto wf = brain->services.workflows) {
        co_await run_step("brain", "schedule triggers", wf->register_schedule_triggers(brain));
        co_await run_step("brain", "webhook triggers", wf->register_webhook_triggers(brain));
    }

    if (remote)
        brain->tasks.spawn("the link settings loop",
                           until_fired(remote->reapply_link_settings_loop(brain, options.reapply_period), options.until));
}

}  // namespace velmora
