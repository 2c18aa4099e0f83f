#include "brain/startup.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "brain/brain.hpp"
#include "brain/longtask/longtask_records.hpp"
#include "brain/migration.hpp"
#include "brain/watcher.hpp"
#include "cloud/link_state.hpp"
#include "platform/log.hpp"
#include "shell/app_state.hpp"
#include "shell/events/storage_events.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"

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

Task<void> link_poller(std::shared_ptr<Brain> brain, std::shared_ptr<CloudLink> service, std::string token,
                       uint64_t expires_at, std::shared_ptr<StopSignal> abort) {
    using namespace asio::experimental::awaitable_operators;
    if (abort->fired()) co_return;
    co_await (service->device_link_poll_task(std::move(brain), std::move(token), expires_at) || abort->wait());
}

// A JavaScript number as a millisecond count: negative or not a number gives 0, beyond the
// range the largest count.
uint64_t to_ms(double n) {
    if (std::isnan(n) || n <= 0) return 0;
    if (n >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(n);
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

void resume_link_flow(Brain& brain) {
    Store& store = *brain.app.store;
    const Json flow = store.store_get("linkFlow");
    if (!flow.is_object()) return;
    const Json* token_value = json_member(flow, "pollToken");
    const std::string token = token_value ? value_to_string_or_empty(*token_value) : std::string();
    if (token.empty()) return;
    const Json* expires_value = json_member(flow, "expiresAt");
    const uint64_t expires_at = to_ms(expires_value ? value_to_number(*expires_value) : 0);

    if (now_ms() >= expires_at) {
        notify_storage_changed(brain.app, std::string(kLocal), store.store_remove_items(kLocal, {"linkFlow"}));
        return;
    }
    if (!brain.services.cloud_link) return;

    const bool recorded = brain.cloud_link->with([&](CloudLinkState& s) {
        if (s.link_flow) return false;
        s.link_flow = LinkFlow{token, nullptr, LinkFlowStatus::pending};
        return true;
    });
    if (recorded) spawn_link_poller(brain, token, expires_at);
}

void spawn_link_poller(Brain& brain, const std::string& token, uint64_t expires_at) {
    const auto service = brain.services.cloud_link;
    if (!service) return;
    auto abort = std::make_shared<StopSignal>(brain.runtime.executor());
    brain.tasks.spawn("the device-link poller", link_poller(brain.shared_from_this(), service, token, expires_at, abort));
    // A flow started meanwhile keeps its own poller; this one then runs on, detached. The handle
    // a flow held before is released after the lock.
    std::shared_ptr<StopSignal> released = brain.cloud_link->with([&](CloudLinkState& s) {
        if (s.link_flow && s.link_flow->flow_token == token) return std::exchange(s.link_flow->poll_task, abort);
        return std::shared_ptr<StopSignal>();
    });
    released.reset();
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
    run_step_now("the bridge", [&] { apply_bridge_setting(*brain); });
    run_step_now("the remote approval scope", [&] { apply_remote_approval_scope(*brain); });
    run_step_now("the device link", [&] { resume_link_flow(*brain); });
    run_step_now("pausing interrupted long tasks", [&] { pause_interrupted_long_tasks(*brain); });

    if (auto remote = brain->services.remote) co_await run_step("brain", "remote control", remote->sync_remote_control(brain));
    // The only step that waits; the triggers come after it so that no workflow fires before its
    // MCP tools are in line with the settings.
    if (auto mcp = brain->services.mcp) co_await run_step("brain", "MCP servers", mcp->sync_mcp_servers(brain));
    if (auto wf = brain->services.workflows) {
        co_await run_step("brain", "schedule triggers", wf->register_schedule_triggers(brain));
        co_await run_step("brain", "webhook triggers", wf->register_webhook_triggers(brain));
    }

    brain->tasks.spawn("the link settings loop",
                   until_fired(reapply_link_settings_loop(brain, options.reapply_period), options.until));
}

}  // namespace velmora
