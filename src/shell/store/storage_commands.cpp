#include "shell/store/storage_commands.hpp"

namespace velmora {

namespace {

Result<Json> emit_if_changed(StorageEventSink& sink, const std::string& area, const Json& changes) {
    if (!changes.empty()) sink.emit_storage_changed(area, changes);
    return Json();
}

}  // namespace

Result<Json> storage_get(Store& store, const std::string& area, const Json& keys) {
    return store.store_get_items(area, keys);
}

Result<Json> storage_set(Store& store, StorageEventSink& sink, const std::string& area, const Json& items) {
    // The IPC layer rejects this with its decoding message; a direct caller gets a sentence.
    if (!items.is_object()) return fail("The items to store must be a JSON object.");
    return emit_if_changed(sink, area, store.store_write_area(area, items));
}

Result<Json> storage_remove(Store& store, StorageEventSink& sink, const std::string& area,
                            const std::vector<std::string>& keys) {
    return emit_if_changed(sink, area, store.store_remove_items(area, keys));
}

Result<Json> storage_clear(Store& store, StorageEventSink& sink, const std::string& area) {
    return emit_if_changed(sink, area, store.store_clear_area(area));
}

}  // namespace velmora
