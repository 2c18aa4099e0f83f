#include "brain/brain_store.hpp"

#include <string>

#include "brain/brain.hpp"
#include "shell/app_state.hpp"
#include "shell/events/storage_events.hpp"
#include "shell/store/store.hpp"

namespace velmora {

void store_set(Brain& brain, std::string_view key, Json value) {
    Json items = Json::object();
    items[std::string(key)] = std::move(value);
    notify_storage_changed(brain.app, "local", brain.app.store->store_write_area("local", items));
}

void store_remove_local(Brain& brain, std::string_view key) {
    notify_storage_changed(brain.app, "local", brain.app.store->store_remove_items("local", {std::string(key)}));
}

bool store_set_if_member(Brain& brain, std::string_view key, std::string_view member, const Json& expected, Json value) {
    bool written = false;
    Json changes = brain.app.store->store_update("local", key, [&](std::optional<Json> current) -> std::optional<Json> {
        if (!current || !json_equal(json_member_or_null(*current, member), expected)) return std::nullopt;
        written = true;
        return std::move(value);
    });
    notify_storage_changed(brain.app, "local", std::move(changes));
    return written;
}

}  // namespace velmora
