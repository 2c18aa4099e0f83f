#pragma once
// How a change of the store reaches the pages: "storage-changed" {area, changes}, to the trusted
// pages only, since change sets carry settings and keys.
#include <string>

#include "shell/store/storage_commands.hpp"
#include "util/json.hpp"

namespace velmora {

struct AppState;

// Nothing for an empty change set. When the area is exactly "local" and "settings" changed, the
// theme step runs first; then "storage-changed" goes out, to each view with only the keys its
// page follows (and their old values only when it reads them). Callable from any thread.
void notify_storage_changed(AppState& state, const std::string& area, ChangeSet changes);
void notify_storage_changed(AppState& state, const std::string& area, Json changes);

// The "storage-changed" payload text {area, changes, seq} for a page that reads `filter` of it:
// null for everything; else an object whose "keys" (an array of texts; absent: every key) are
// the keys it follows and whose "oldValue" says whether it reads old values. Empty when none of
// the changed keys is followed.
std::string storage_event_text(const std::string& area, const Json& changes, const Json& filter, uint64_t seq);

// The storage commands' sink: the same step for the changes the pages make.
class PageStorageEvents final : public StorageEventSink {
public:
    explicit PageStorageEvents(AppState& state) : state_(state) {}
    void emit_storage_changed(const std::string& area, ChangeSet changes) override {
        notify_storage_changed(state_, area, std::move(changes));
    }

private:
    AppState& state_;
};

}  // namespace velmora
