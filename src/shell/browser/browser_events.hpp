#pragma once
// The three ways the built-in browser tells the pages what happened. The program implements
// them over the event bus (bus_browser_events.hpp); tests record them.
#include <string>

#include "util/json.hpp"

namespace velmora {

class BrowserEvents {
public:
    virtual ~BrowserEvents() = default;
    // To the shell page in "main", kept until it has subscribed ("tabs-state", "app-command").
    virtual void publish_to_shell(const std::string& event, Json payload) = 0;
    // To every trusted page at once ("tab-updated", "bookmarks-changed").
    virtual void emit_to_pages(const std::string& event, Json payload) = 0;
    // "download-event" straight to "main": no sequence number and no queue.
    virtual void emit_download_event(Json payload) = 0;
};

}  // namespace velmora
