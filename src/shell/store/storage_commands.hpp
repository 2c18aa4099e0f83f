#pragma once
// The bodies of the pages' four storage commands. They take arguments the IPC layer has already
// decoded and type-checked, and hand "storage-changed" to the event side through a sink.
#include <string>
#include <vector>

#include "shell/store/store.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class CommandTable;

class StorageEventSink {  // implemented by the event bus side
public:
    virtual ~StorageEventSink() = default;
    // "storage-changed" {area, changes} to the pages; theme first for area "local" with "settings".
    virtual void emit_storage_changed(const std::string& area, ChangeSet changes) = 0;
};

// The requested items as an object (see Store::store_get_items).
Result<Json> storage_get(Store& store, const std::string& area, const Json& keys);
// Each answers null; the sink hears of the change set only when it is not empty, and never
// while a store lock is held.
// The items are moved into the store (a caller that keeps them passes a copy).
Result<Json> storage_set(Store& store, StorageEventSink& sink, const std::string& area, Json items);
Result<Json> storage_remove(Store& store, StorageEventSink& sink, const std::string& area,
                            const std::vector<std::string>& keys);
Result<Json> storage_clear(Store& store, StorageEventSink& sink, const std::string& area);

// Registers storage_get, storage_set, storage_remove, storage_clear and context_menus_sync
// (native code's own copy of the context menus, granted to no page) over the store.
void add_storage_commands(CommandTable& table, Store& store);

}  // namespace velmora
