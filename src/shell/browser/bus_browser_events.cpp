#include "shell/browser/bus_browser_events.hpp"

namespace velmora {

void BusBrowserEvents::publish_to_shell(const std::string& event, Json payload) {
    bus_publish(bus_, "main", event, std::move(payload));
}

void BusBrowserEvents::emit_to_pages(const std::string& event, Json payload) {
    emit_json(bus_, event, std::move(payload));
}

void BusBrowserEvents::emit_download_event(Json payload) {
    emit_direct(bus_, "main", "download-event", std::move(payload));
}

}  // namespace velmora
