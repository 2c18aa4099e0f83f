#pragma once
// Named events with JSON payloads from the program to its own pages.
//
// A page registers its listeners only after its scripts have run, so an event published to a
// web view before then would be lost: `bus_publish` keeps it queued until the page calls
// `bus_subscribe`, then delivers the queue in order. Object payloads carry "seq", one counter
// shared by every stamped event, so a page can order what it receives.
//
// Only the program's own pages ever receive events: the views "main", "sidebar" and "options",
// and only while they show a ql://localhost/ page. Tab web views show arbitrary web sites and
// never receive anything (events carry settings, keys and the side panel's messages).
//
// Delivery always happens on the UI thread through UiQueue; every function here may be called
// from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/async/ui_queue.hpp"
#include "platform/web/view_host.hpp"
#include "util/json.hpp"

namespace velmora {

// The labels of the web views that may receive events.
inline constexpr std::string_view kTrustedViews[] = {"main", "sidebar", "options"};
bool is_event_recipient(std::string_view label);

class EventBus {
public:
    EventBus(UiQueue& ui, ViewHost& views) : ui_(ui), views_(views) {}
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

private:
    struct Pending {
        std::string event;
        Json payload;
    };

    friend Json stamp_event_seq(EventBus&, Json);
    friend void emit_json(EventBus&, std::string, Json);
    friend void bus_publish(EventBus&, std::string, std::string, Json);
    friend void bus_subscribe(EventBus&, const std::string&);
    friend void emit_direct(EventBus&, std::string, std::string, Json);
    friend void emit_direct_all(EventBus&, std::string, Json);
    friend void emit_shaped(EventBus&, std::string, std::function<std::string(const Json&, uint64_t)>);

    void post_delivery(std::string label, std::string event, Json payload);
    void post_broadcast(std::string event, Json payload);

    UiQueue& ui_;
    ViewHost& views_;
    // One lock over both, and delivery posted while holding it: a publish can then never queue
    // an event after the subscriber took the queue, nor overtake events still queued.
    std::mutex mutex_;
    std::unordered_set<std::string> subscribed_;
    std::unordered_map<std::string, std::vector<Pending>> pending_;
    std::atomic<uint64_t> seq_{1};
};

// An object payload gets "seq" with the next counter value (an existing "seq" keeps its place and
// takes the new number); any other payload is returned unchanged and takes no number.
Json stamp_event_seq(EventBus& bus, Json payload);

// Stamped, and delivered at once to every trusted view; never queued.
void emit_json(EventBus& bus, std::string event, Json payload);

// Stamped, and delivered to one view: at once when it has subscribed, else queued until it does.
// Events for a label that may not receive events are dropped.
void bus_publish(EventBus& bus, std::string label, std::string event, Json payload);

// Marks the label subscribed (for good) and delivers its queued events in publishing order.
void bus_subscribe(EventBus& bus, const std::string& label);

// One number for all views, and delivered at once to every trusted view that follows the event,
// each getting the payload text `shape(filter, seq)` writes for what that view's page said it
// reads of the event (null: all of it); an empty text sends that view nothing. `shape` runs on
// the UI thread, once per view.
void emit_shaped(EventBus& bus, std::string event, std::function<std::string(const Json& filter, uint64_t seq)> shape);

// Past the bus: no stamp and no queue, to one trusted view or to all of them.
void emit_direct(EventBus& bus, std::string label, std::string event, Json payload);
void emit_direct_all(EventBus& bus, std::string event, Json payload);

}  // namespace velmora
