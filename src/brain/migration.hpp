#pragma once
// Brings the stored state of earlier versions to the current layout at every start: the old
// one-key settings, the old single conversation under "messages", and every list and object the
// brain expects to find. Writes only what changed, so a second run writes nothing.
#include <functional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velmora {

class Store;

struct MigrationResult {
    Json written = Json::object();     // key -> value, every key the run wrote
    std::vector<std::string> removed;  // keys the run removed
};

// The settings in the current layout; `stored` as read (null when missing).
Json migrate_settings(const Json& stored);

// `storage_changed` announces each change set to the pages; it may be empty.
MigrationResult migrate_state(Store& store,
                              const std::function<void(const std::string& area, const Json& changes)>& storage_changed = {});

}  // namespace velmora
