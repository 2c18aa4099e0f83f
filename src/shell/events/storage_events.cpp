#include "shell/events/storage_events.hpp"

#include "shell/app_state.hpp"
#include "shell/events/event_bus.hpp"
#include "shell/events/theme.hpp"

namespace velmora {

void notify_storage_changed(AppState& state, const std::string& area, Json changes) {
    if (!changes.is_object() || changes.empty()) return;
    if (area == "local" && json_member(changes, "settings")) apply_theme(state);
    Json payload = Json::object();
    payload["area"] = area;
    payload["changes"] = std::move(changes);
    emit_json(state.bus, "storage-changed", std::move(payload));
}

}  // namespace velmora
