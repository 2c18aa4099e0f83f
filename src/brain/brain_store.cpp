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

}  // namespace velmora
