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
//
// Nothing a page is slow to take grows without limit. Events wait for the UI thread as bounded
// work of the UI queue (UiQueueLimits): past its bound the oldest waiting event is dropped and
// the first drop logged; a shaped event (a storage change) may instead fold what an older
// waiting one carries into itself, so changes of one key still waiting become the newest. Events
// queued for a view that has not subscribed yet are bounded by EventBusLimits the same way:
// the oldest goes, with one log line until the view subscribes.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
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

// What may wait for a view that has not subscribed yet.
struct EventBusLimits {
    size_t items = 16384;
    size_t bytes = size_t{32} << 20;
};

// An event written for each view from what its page said it reads of it (see emit_shaped).
class ShapedEvent {
public:
    virtual ~ShapedEvent() = default;
    // The payload text for a view whose page reads `filter` of the event (null: all of it); empty
    // sends that view nothing. Runs on the UI thread, once per view.
    virtual std::string text_for(const Json& filter, uint64_t seq) = 0;
    // Roughly what it holds, in bytes; cheap.
    virtual size_t bytes() const = 0;
    // Takes over what an older event of the same name, still waiting, carries that this one
    // makes stale; true when the older one is left with nothing to send. Runs under the UI
    // queue's lock: no posting, no blocking.
    virtual bool absorb(ShapedEvent& older) {
        (void)older;
        return false;
    }
};

class EventBus {
public:
    EventBus(UiQueue& ui, ViewHost& views, EventBusLimits limits = {}) : ui_(ui), views_(views), limits_(limits) {}
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // Events waiting for the label to subscribe.
    size_t queued_for(const std::string& label);

private:
    struct Pending {
        std::string event;
        Json payload;
        size_t bytes = 0;
    };
    struct Queue {
        std::deque<Pending> events;
        size_t bytes = 0;
        bool dropping = false;  // logged once until the label subscribes
    };

    friend Json stamp_event_seq(EventBus&, Json);
    friend void emit_json(EventBus&, std::string, Json);
    friend void bus_publish(EventBus&, std::string, std::string, Json);
    friend void bus_subscribe(EventBus&, const std::string&);
    friend void emit_direct(EventBus&, std::string, std::string, Json);
    friend void emit_direct_all(EventBus&, std::string, Json);
    friend void emit_shaped(EventBus&, std::string, std::unique_ptr<ShapedEvent>);

    void post_delivery(std::string label, std::string event, Json payload);
    void post_broadcast(std::string event, Json payload);

    UiQueue& ui_;
    ViewHost& views_;
    const EventBusLimits limits_;
    // One lock over both, and delivery posted while holding it: a publish can then never queue
    // an event after the subscriber took the queue, nor overtake events still queued.
    std::mutex mutex_;
    std::unordered_set<std::string> subscribed_;
    std::unordered_map<std::string, Queue> pending_;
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
// each getting the payload text `shaped->text_for(filter, seq)` writes for what that view's page
// said it reads of the event. While it waits for the UI thread, a later event of the same name
// is offered it to absorb; a folded event keeps the place and number of the one that took it.
void emit_shaped(EventBus& bus, std::string event, std::unique_ptr<ShapedEvent> shaped);

// Past the bus: no stamp and no queue, to one trusted view or to all of them.
void emit_direct(EventBus& bus, std::string label, std::string event, Json payload);
void emit_direct_all(EventBus& bus, std::string event, Json payload);

}  // namespace velmora
