#include "shell/events/event_bus.hpp"

#include <utility>

#include "config/access_check.hpp"
#include "platform/log.hpp"
#include "util/json_weight.hpp"

namespace velmora {

namespace {

// Runs on the UI thread. The address check covers a trusted view that somehow shows a web page:
// it must not receive what the program's own pages receive.
bool may_receive(ViewHost& views, const std::string& label) {
    const auto url = views.current_url(label);
    return url && is_trusted_page_url(*url);
}

void deliver(ViewHost& views, const std::string& label, const std::string& event, const Json& payload) {
    if (!may_receive(views, label)) return;
    views.emit(label, event, payload);  // not sent to a page that does not follow it
}

// One event for one trusted view, or for all of them when the label is empty.
class Delivery final : public BoundedUiWork {
public:
    Delivery(ViewHost& views, std::string label, std::string event, Json payload)
        : views_(views), label_(std::move(label)), event_(std::move(event)), payload_(std::move(payload)),
          bytes_(json_weight(payload_) + event_.size()) {}
    void run() override {
        if (!label_.empty()) {
            deliver(views_, label_, event_, payload_);
            return;
        }
        for (auto label : kTrustedViews) deliver(views_, std::string(label), event_, payload_);
    }
    size_t bytes() const override { return bytes_; }

private:
    ViewHost& views_;
    std::string label_, event_;
    Json payload_;
    size_t bytes_;
};

class ShapedDelivery final : public BoundedUiWork {
public:
    ShapedDelivery(ViewHost& views, std::string event, std::unique_ptr<ShapedEvent> shaped, uint64_t seq)
        : views_(views), event_(std::move(event)), shaped_(std::move(shaped)), seq_(seq) {}
    void run() override {
        for (auto label : kTrustedViews) {
            const std::string view(label);
            if (!may_receive(views_, view)) continue;
            const auto filter = views_.event_filter(view, event_);
            if (!filter) continue;
            std::string text = shaped_->text_for(*filter, seq_);
            if (!text.empty()) views_.emit_text(view, event_, std::move(text));
        }
    }
    size_t bytes() const override { return shaped_->bytes() + event_.size(); }
    bool absorb(BoundedUiWork& older) override {
        auto* other = dynamic_cast<ShapedDelivery*>(&older);
        if (!other || &other->views_ != &views_ || other->event_ != event_) return false;
        return shaped_->absorb(*other->shaped_);
    }

private:
    ViewHost& views_;
    std::string event_;
    std::unique_ptr<ShapedEvent> shaped_;
    uint64_t seq_;
};

}  // namespace

bool is_event_recipient(std::string_view label) {
    for (auto trusted : kTrustedViews)
        if (label == trusted) return true;
    return false;
}

size_t EventBus::queued_for(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(label);
    return it == pending_.end() ? 0 : it->second.events.size();
}

void EventBus::post_delivery(std::string label, std::string event, Json payload) {
    ui_.post_bounded(std::make_unique<Delivery>(views_, std::move(label), std::move(event), std::move(payload)));
}

void EventBus::post_broadcast(std::string event, Json payload) {
    ui_.post_bounded(std::make_unique<Delivery>(views_, std::string(), std::move(event), std::move(payload)));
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
    const size_t bytes = json_weight(payload) + event.size();
    std::vector<EventBus::Pending> dropped;  // freed after the lock
    bool first_drop = false;
    {
        std::lock_guard lock(bus.mutex_);
        if (bus.subscribed_.count(label)) {
            bus.post_delivery(std::move(label), std::move(event), std::move(payload));
            return;
        }
        EventBus::Queue& queue = bus.pending_[label];
        queue.events.push_back({std::move(event), std::move(payload), bytes});
        queue.bytes += bytes;
        // A page that never subscribes must not make the program keep everything meant for it:
        // the oldest events go, never the newest.
        while (queue.events.size() > 1 &&
               (queue.events.size() > bus.limits_.items || queue.bytes > bus.limits_.bytes)) {
            queue.bytes -= queue.events.front().bytes;
            dropped.push_back(std::move(queue.events.front()));
            queue.events.pop_front();
        }
        if (!dropped.empty() && !queue.dropping) queue.dropping = first_drop = true;
    }
    if (first_drop)
        log_event("events", "{} has not subscribed: dropping the oldest of its waiting events past {} or {} bytes",
                  label, bus.limits_.items, bus.limits_.bytes);
}

void bus_subscribe(EventBus& bus, const std::string& label) {
    std::lock_guard lock(bus.mutex_);
    bus.subscribed_.insert(label);
    auto node = bus.pending_.extract(label);
    if (node.empty()) return;
    for (auto& e : node.mapped().events) bus.post_delivery(label, std::move(e.event), std::move(e.payload));
}

void emit_shaped(EventBus& bus, std::string event, std::unique_ptr<ShapedEvent> shaped) {
    const uint64_t seq = bus.seq_.fetch_add(1);
    bus.ui_.post_bounded(std::make_unique<ShapedDelivery>(bus.views_, std::move(event), std::move(shaped), seq));
}

void emit_direct(EventBus& bus, std::string label, std::string event, Json payload) {
    if (!is_event_recipient(label)) return;
    bus.post_delivery(std::move(label), std::move(event), std::move(payload));
}

void emit_direct_all(EventBus& bus, std::string event, Json payload) {
    bus.post_broadcast(std::move(event), std::move(payload));
}

}  // namespace velmora
