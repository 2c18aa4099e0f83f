#pragma once
// The built-in browser's events over the event bus.
#include "shell/browser/browser_events.hpp"
#include "shell/events/event_bus.hpp"

namespace velmora {

class BusBrowserEvents final : public BrowserEvents {
public:
    explicit BusBrowserEvents(EventBus& bus) : bus_(bus) {}

    void publish_to_shell(const std::string& event, Json payload) override;
    void emit_to_pages(const std::string& event, Json payload) override;
    void emit_download_event(Json payload) override;

private:
    EventBus& bus_;
};

}  // namespace velmora
