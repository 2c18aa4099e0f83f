#pragma once
// How a change of the store reaches the pages: "storage-changed" {area, changes}, to the trusted
// pages only, since change sets carry settings and keys.
#include <string>

#include "shell/store/storage_commands.hpp"
#include "util/json.hpp"

namespace velmora {

struct AppState;

// Nothing for an empty change set. When the area is exactly "local" and "settings" changed, the
// theme step runs first; then "storage-changed" goes out. Callable from any thread.
void notify_storage_changed(AppState& state, const std::string& area, Json changes);

// The storage commands' sink: the same step for the changes the pages make.
class PageStorageEvents final : public StorageEventSink {
public:
    explicit PageStorageEvents(AppState& state) : state_(state) {}
    void emit_storage_changed(const std::string& area, Json changes) override {
        notify_storage_changed(state_, area, std::move(changes));
    }

private:
    AppState& state_;
};

}  // namespace velmora
