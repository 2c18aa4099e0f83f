#include "shell/store/storage_commands.hpp"

#include "shell/events/storage_events.hpp"
#include "shell/ipc/commands.hpp"

namespace velmora {

namespace {

Result<Json> emit_if_changed(StorageEventSink& sink, const std::string& area, ChangeSet changes) {
    if (!changes->empty()) sink.emit_storage_changed(area, std::move(changes));
    return Json();
}

Result<Json> emit_if_changed(StorageEventSink& sink, const std::string& area, Json changes) {
    return emit_if_changed(sink, area, std::make_shared<const Json>(std::move(changes)));
}

}  // namespace

Result<Json> storage_get(Store& store, const std::string& area, const Json& keys) {
    return store.store_get_items(area, keys);
}

Result<Json> storage_set(Store& store, StorageEventSink& sink, const std::string& area, Json items) {
    // The IPC layer rejects this with its decoding message; a direct caller gets a sentence.
    if (!items.is_object()) return fail("The items to store must be a JSON object.");
    return emit_if_changed(sink, area, store.store_write_items(area, std::move(items)));
}

Result<Json> storage_remove(Store& store, StorageEventSink& sink, const std::string& area,
                            const std::vector<std::string>& keys) {
    return emit_if_changed(sink, area, store.store_remove_items(area, keys));
}

Result<Json> storage_clear(Store& store, StorageEventSink& sink, const std::string& area) {
    return emit_if_changed(sink, area, store.store_clear_area(area));
}

void add_storage_commands(CommandTable& t, Store& store) {
    using A = ArgType;
    t.add_sync("storage_get", {{"area", A::Text}, {"keys", A::Any}},
               [&store](CommandCall& call) { return storage_get(store, call.text("area"), call.arg("keys")); });
    t.add_sync("storage_set", {{"area", A::Text}, {"items", A::Object}}, [&store](CommandCall& call) {
        PageStorageEvents sink(call.ctx.state);
        // The call is not read again: its items move into the store rather than being copied.
        auto items = call.args.find("items");
        return storage_set(store, sink, call.text("area"), items != call.args.end() ? std::move(*items) : Json::object());
    });
    t.add_sync("storage_remove", {{"area", A::Text}, {"keys", A::TextArray}}, [&store](CommandCall& call) {
        PageStorageEvents sink(call.ctx.state);
        return storage_remove(store, sink, call.text("area"), call.texts("keys"));
    });
    t.add_sync("storage_clear", {{"area", A::Text}}, [&store](CommandCall& call) {
        PageStorageEvents sink(call.ctx.state);
        return storage_clear(store, sink, call.text("area"));
    });
    // Published on the change channel for the brain, with no page event.
    t.add_sync("context_menus_sync", {{"items", A::Array}}, [&store](CommandCall& call) -> Result<Json> {
        Json items = Json::object();
        items["__contextMenus"] = call.arg("items");
        store.store_write_area("session", items);
        return Json();
    });
}

}  // namespace velmora
