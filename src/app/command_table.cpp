// The command table: every command whose body exists, its arguments and where its body lives.
#include "shell/app_state.hpp"
#include "shell/ipc/commands.hpp"
#include "shell/desktop/desktop_commands.hpp"
#include "shell/events/event_bus.hpp"
#include "shell/browser/page_bridge.hpp"
#include "shell/events/ports.hpp"
#include "shell/store/storage_commands.hpp"
#include "shell/events/storage_events.hpp"
#include "shell/store/store.hpp"
#include "shell/browser/browser_commands.hpp"

namespace velmora {

namespace {

using A = ArgType;

Result<Json> cmd_app_get_platform(CommandCall&) { return Json("linux"); }

Result<Json> cmd_bus_subscribe(CommandCall& call) {
    bus_subscribe(call.ctx.state.bus, call.origin.label);
    return Json();
}

Result<Json> cmd_port_connect(CommandCall& call) {
    const auto brain = call.ctx.port_brain();
    port_connect(call.ctx.state.ports, brain.get(), call.origin.label, call.text("portId"), call.text("name"));
    return Json();
}

Result<Json> cmd_port_disconnect(CommandCall& call) {
    const auto brain = call.ctx.port_brain();
    port_disconnect(call.ctx.state.ports, brain.get(), call.text("portId"));
    return Json();
}

Result<Json> cmd_port_post(CommandCall& call) {
    const auto brain = call.ctx.port_brain();
    deliver_port_message(call.ctx.state.ports, call.ctx.state.bus, brain.get(), call.origin.label,
                         call.text("portId"), call.arg("message"));
    return Json();
}

// The store exists from the setup step on; the guard only keeps a mis-ordered start from crashing.
Result<Store*> open_store(CommandCall& call) {
    if (!call.ctx.state.store) return fail("Storage is not ready yet; try again in a moment.");
    return call.ctx.state.store.get();
}

Result<Json> cmd_storage_get(CommandCall& call) {
    return open_store(call).and_then(
        [&](Store* store) { return storage_get(*store, call.text("area"), call.arg("keys")); });
}

Result<Json> cmd_storage_set(CommandCall& call) {
    PageStorageEvents sink(call.ctx.state);
    return open_store(call).and_then(
        [&](Store* store) { return storage_set(*store, sink, call.text("area"), call.arg("items")); });
}

Result<Json> cmd_storage_remove(CommandCall& call) {
    PageStorageEvents sink(call.ctx.state);
    return open_store(call).and_then(
        [&](Store* store) { return storage_remove(*store, sink, call.text("area"), call.texts("keys")); });
}

Result<Json> cmd_storage_clear(CommandCall& call) {
    PageStorageEvents sink(call.ctx.state);
    return open_store(call).and_then([&](Store* store) { return storage_clear(*store, sink, call.text("area")); });
}

// Native code's own copy of the context menus: published on the change channel for the brain,
// with no page event. Granted to no page.
Result<Json> cmd_context_menus_sync(CommandCall& call) {
    return open_store(call).and_then([&](Store* store) -> Result<Json> {
        Json items = Json::object();
        items["__contextMenus"] = call.arg("items");
        store->store_write_area("session", items);
        return Json();
    });
}

Result<Json> cmd_page_bridge(CommandCall& call) {
    return page_bridge(call.ctx.state, call.origin, call.text("kind"), call.arg("payload"));
}

// Named coroutine: the call lives in its frame for as long as the page takes to answer.
Task<Result<Json>> cmd_tabs_send_message(std::shared_ptr<CommandCall> call) {
    co_return co_await tabs_send_message(call->ctx.state, *call->opt_unsigned("tabId"), call->arg("message"));
}

Result<Json> cmd_tabs_capture_active(CommandCall& call) { return tabs_capture_active(call.ctx.state); }

}  // namespace

CommandTable build_command_table() {
    CommandTable t;
    t.add_sync("app_get_platform", {}, cmd_app_get_platform);
    t.add_sync("bus_subscribe", {}, cmd_bus_subscribe);                                     // event_bus
    t.add_sync("port_connect", {{"portId", A::Text}, {"name", A::Text}}, cmd_port_connect);  // ports
    t.add_sync("port_disconnect", {{"portId", A::Text}}, cmd_port_disconnect);
    t.add_sync("port_post", {{"portId", A::Text}, {"message", A::Any}}, cmd_port_post);
    t.add_sync("context_menus_sync", {{"items", A::Array}}, cmd_context_menus_sync);
    t.add_sync("storage_get", {{"area", A::Text}, {"keys", A::Any}}, cmd_storage_get);  // storage_commands
    t.add_sync("storage_set", {{"area", A::Text}, {"items", A::Object}}, cmd_storage_set);
    t.add_sync("storage_remove", {{"area", A::Text}, {"keys", A::TextArray}}, cmd_storage_remove);
    t.add_sync("storage_clear", {{"area", A::Text}}, cmd_storage_clear);
    add_desktop_commands(t);  // desktop_commands
    add_browser_commands(t);  // tab_commands
    t.add_sync("page_bridge", {{"kind", A::Text}, {"payload", A::Any}}, cmd_page_bridge);  // page_bridge
    t.add_async("tabs_send_message", {{"tabId", A::Unsigned}, {"message", A::Any}}, cmd_tabs_send_message);
    t.add_sync("tabs_capture_active", {}, cmd_tabs_capture_active);
    return t;
}

}  // namespace velmora
