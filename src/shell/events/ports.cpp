#include "shell/events/ports.hpp"

#include <utility>

#include "shell/events/event_bus.hpp"

namespace velmora {

void PortTable::set(const std::string& port_id, PortEntry entry) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(port_id, std::move(entry));
}

std::optional<PortEntry> PortTable::remove(const std::string& port_id) {
    std::lock_guard lock(mutex_);
    auto node = entries_.extract(port_id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

std::vector<std::string> PortTable::remove_view(const std::string& label) {
    std::vector<std::string> removed;
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.label == label) {
            removed.push_back(it->first);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

std::optional<PortEntry> PortTable::find(const std::string& port_id) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(port_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<PortQueue> RouterPort::attach(const std::string& port_id) {
    auto queue = std::make_shared<PortQueue>(executor_);
    std::shared_ptr<PortQueue> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(queue_, queue);
        port_id_ = port_id;
        if (!previous) presence_ = std::make_shared<StopSignal>(executor_);
    }
    if (previous) previous->close();
    return queue;
}

bool RouterPort::detach(const std::string& port_id) {
    std::shared_ptr<PortQueue> previous;
    std::shared_ptr<StopSignal> presence;
    {
        std::lock_guard lock(mutex_);
        if (!queue_ || port_id_ != port_id) return false;
        previous = std::exchange(queue_, nullptr);
        presence = std::exchange(presence_, nullptr);
        port_id_.clear();
    }
    previous->close();
    if (presence) presence->fire();
    return true;
}

bool RouterPort::route(const std::string& port_id, Json message) {
    std::lock_guard lock(mutex_);
    if (!queue_ || port_id_ != port_id) return false;
    return queue_->push(std::move(message));  // refused once the router has ended
}

std::optional<std::string> RouterPort::attached() const {
    std::lock_guard lock(mutex_);
    if (!queue_) return std::nullopt;
    return port_id_;
}

std::shared_ptr<StopSignal> RouterPort::presence() const {
    std::lock_guard lock(mutex_);
    return queue_ ? presence_ : nullptr;
}

void port_connect(PortTable& ports, PortBrain* brain, const std::string& label, const std::string& port_id,
                  const std::string& name) {
    ports.set(port_id, PortEntry{label, name});
    if (!brain || name != kSidePanelPortName) return;
    brain->start_port_router(brain->router_port().attach(port_id));
}

void port_disconnect(PortTable& ports, PortBrain* brain, const std::string& port_id) {
    if (!ports.remove(port_id)) return;
    if (brain) brain->router_port().detach(port_id);
}

void drop_view_ports(PortTable& ports, PortBrain* brain, const std::string& label) {
    const auto removed = ports.remove_view(label);
    if (!brain) return;
    for (const auto& port_id : removed) brain->router_port().detach(port_id);
}

void deliver_port_message(PortTable& ports, EventBus& bus, PortBrain* brain, std::string_view from,
                          const std::string& port_id, Json message) {
    const auto entry = ports.find(port_id);
    if (!entry) return;
    if (from == kBrainSender) {
        Json payload = Json::object();
        payload["portId"] = port_id;
        payload["message"] = std::move(message);
        bus_publish(bus, entry->label, "port-incoming", std::move(payload));
        return;
    }
    if (brain) brain->router_port().route(port_id, std::move(message));
}

}  // namespace velmora
