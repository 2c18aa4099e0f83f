#include "shell/events/storage_events.hpp"

#include <memory>
#include <utility>

#include "shell/app_state.hpp"
#include "shell/events/event_bus.hpp"
#include "shell/events/theme.hpp"

namespace velmora {

namespace {

bool follows_key(const Json& keys, const std::string& key) {
    if (!keys.is_array()) return true;
    for (const Json& k : keys)
        if (k.is_string() && k.get_ref<const std::string&>() == key) return true;
    return false;
}

}  // namespace

std::string storage_event_text(const std::string& area, const Json& changes, const Json& filter, uint64_t seq) {
    std::string out = "{\"area\":";
    append_json_string(out, area);
    out += ",\"changes\":";
    if (!filter.is_object()) {
        append_json_text(out, changes);
    } else {
        const Json& keys = json_member_or_null(filter, "keys");
        const Json* old = json_member(filter, "oldValue");
        const bool with_old = old && old->is_boolean() && old->get<bool>();
        bool any = false;
        out += '{';
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (!follows_key(keys, it.key())) continue;
            if (any) out += ',';
            any = true;
            append_json_string(out, it.key());
            out += ':';
            if (with_old) {
                append_json_text(out, it.value());
                continue;
            }
            out += '{';
            if (const Json* now = json_member(it.value(), "newValue")) {
                out += "\"newValue\":";
                append_json_text(out, *now);
            }
            out += '}';
        }
        if (!any) return {};
        out += '}';
    }
    out += ",\"seq\":";
    out += std::to_string(seq);
    out += '}';
    return out;
}

void notify_storage_changed(AppState& state, const std::string& area, ChangeSet changes) {
    if (!changes || !changes->is_object() || changes->empty()) return;
    if (area == "local" && json_member(*changes, "settings")) apply_theme(state);
    // Views that read all of it share one text.
    auto whole = std::make_shared<std::string>();
    emit_shaped(state.bus, "storage-changed", [area, changes = std::move(changes), whole](const Json& filter, uint64_t seq) {
        if (filter.is_object()) return storage_event_text(area, *changes, filter, seq);
        if (whole->empty()) *whole = storage_event_text(area, *changes, filter, seq);
        return *whole;
    });
}

void notify_storage_changed(AppState& state, const std::string& area, Json changes) {
    notify_storage_changed(state, area, std::make_shared<const Json>(std::move(changes)));
}

}  // namespace velmora
