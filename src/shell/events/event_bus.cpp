#include "shell/events/event_bus.hpp"

#include <utility>

#include "config/access_check.hpp"

namespace velmora {

namespace {

// Runs on the UI thread. The address check covers a trusted view that somehow shows a web page:
// it must not receive what the program's own pages receive.
void deliver(ViewHost& views, const std::string& label, const std::string& event, const Json& payload) {
    const auto url = views.current_url(label);
    if (!url || !is_trusted_page_url(*url)) return;
    views.emit(label, event, payload);  // not sent to a page that does not follow it
}

}  // namespace

bool is_event_recipient(std::string_view label) {
    for (auto trusted : kTrustedViews)
        if (label == trusted) return true;
    return false;
}

void EventBus::post_delivery(std::string label, std::string event, Json payload) {
    ui_.post([&views = views_, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
        deliver(views, label, event, payload);
    });
}

void EventBus::post_broadcast(std::string event, Json payload) {
    ui_.post([&views = views_, event = std::move(event), payload = std::move(payload)] {
        for (auto label : kTrustedViews) deliver(views, std::string(label), event, payload);
    });
}

Json stamp_event_seq(EventBus& bus, Json payload) {
    if (payload.is_object()) payload["seq"] = bus.seq_.fetch_add(1);
    return payload;
}

void emit_json(EventBus& bus, std::string event, Json payload) {
    bus.post_broadcast(std::move(event), stamp_event_seq(bus, std::move(payload)));
}

void bus_publish(EventBus& bus, std::string label, std::string event, Json payload) {
    payload = stamp_event_seq(bus, std::move(payload));
    // Never queue for a label that can never subscribe: its queue would only grow.
    if (!is_event_recipient(label)) return;
    std::lock_guard lock(bus.mutex_);
    if (bus.subscribed_.count(label)) {
        bus.post_delivery(std::move(label), std::move(event), std::move(payload));
    } else {
        bus.pending_[label].push_back({std::move(event), std::move(payload)});
    }
}

void bus_subscribe(EventBus& bus, const std::string& label) {
    std::lock_guard lock(bus.mutex_);
    bus.subscribed_.insert(label);
    auto node = bus.pending_.extract(label);
    if (node.empty()) return;
    for (auto& e : node.mapped()) bus.post_delivery(label, std::move(e.event), std::move(e.payload));
}

void emit_shaped(EventBus& bus, std::string event, std::function<std::string(const Json&, uint64_t)> shape) {
    const uint64_t seq = bus.seq_.fetch_add(1);
    bus.ui_.post([&views = bus.views_, event = std::move(event), shape = std::move(shape), seq] {
        for (auto label : kTrustedViews) {
            const auto url = views.current_url(label);
            if (!url || !is_trusted_page_url(*url)) continue;
            const auto filter = views.event_filter(label, event);
            if (!filter) continue;
            std::string text = shape(*filter, seq);
            if (!text.empty()) views.emit_text(label, event, std::move(text));
        }
    });
}

void emit_direct(EventBus& bus, std::string label, std::string event, Json payload) {
    if (!is_event_recipient(label)) return;
    bus.post_delivery(std::move(label), std::move(event), std::move(payload));
}

void emit_direct_all(EventBus& bus, std::string event, Json payload) {
    bus.post_broadcast(std::move(event), std::move(payload));
}

}  // namespace velmora
