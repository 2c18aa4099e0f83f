#pragma once
// Long-lived runtime ports between the pages and the brain, in the manner of the
// browser-extension messaging API. A page opens a port with an id and a name, posts JSON
// messages on it and receives the brain's messages as "port-incoming" {portId, message} events.
//
// The brain listens on exactly one port: the latest one named "sidepanel". Connecting it gives
// the brain a fresh router queue and closes the previous one, so the previous router finishes
// what it holds and ends; messages on any other port are dropped.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/async/channels.hpp"
#include "util/json.hpp"

namespace velmora {

class EventBus;

inline constexpr std::string_view kSidePanelPortName = "sidepanel";
// The sender label of messages that come from the brain rather than from a page.
inline constexpr std::string_view kBrainSender = "background";

struct PortEntry {
    std::string label;  // the web view that connected
    std::string name;   // the port name the page gave
};

// The ports the pages have opened, by port id (the page chooses ids; a known id is replaced).
class PortTable {
public:
    void set(const std::string& port_id, PortEntry entry);
    std::optional<PortEntry> remove(const std::string& port_id);
    // Removes every port the web view `label` opened; their ids.
    std::vector<std::string> remove_view(const std::string& label);
    std::optional<PortEntry> find(const std::string& port_id) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, PortEntry> entries_;
};

using PortQueue = AsyncQueue<Json>;

// The brain's attached port: at most one port id and the queue its router task reads.
class RouterPort {
public:
    explicit RouterPort(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // Attaches port_id with a new queue and closes the queue of the port it replaces.
    std::shared_ptr<PortQueue> attach(const std::string& port_id);
    // Detaches and closes the current port when it is port_id. True when it was.
    bool detach(const std::string& port_id);
    // Queues the message when port_id is the attached port and its router still runs.
    bool route(const std::string& port_id, Json message);
    std::optional<std::string> attached() const;
    // Fired once the brain is left with no port at all (its port detached with none in its
    // place); null while none is attached. A port that replaces an attached one carries on the
    // same signal: the panel is still there for whoever watches it.
    std::shared_ptr<StopSignal> presence() const;

private:
    asio::any_io_executor executor_;
    mutable std::mutex mutex_;
    std::string port_id_;
    std::shared_ptr<PortQueue> queue_;
    std::shared_ptr<StopSignal> presence_;
};

// What the ports need of the brain; the agent core implements it.
class PortBrain {
public:
    virtual ~PortBrain() = default;
    virtual RouterPort& router_port() = 0;
    // Starts the router task over a freshly attached port's queue and returns without waiting.
    // The task ends once the queue is closed and drained.
    virtual void start_port_router(std::shared_ptr<PortQueue> queue) = 0;
};

// The three page commands. `brain` is null before the brain exists: a "sidepanel" port opened
// then stays in the table unattached and the page has to connect again.
void port_connect(PortTable& ports, PortBrain* brain, const std::string& label, const std::string& port_id,
                  const std::string& name);
void port_disconnect(PortTable& ports, PortBrain* brain, const std::string& port_id);
// The page of web view `label` is gone (another page loaded there, its web process ended, or
// its window closed) without saying so: every port it opened is removed as a disconnect would,
// so nobody goes on writing to a page that cannot read.
void drop_view_ports(PortTable& ports, PortBrain* brain, const std::string& label);

// One message on a port. From kBrainSender: published as "port-incoming" to the view that opened
// the port. From a page (its label): queued for the brain's router when the port is in the table
// and is the attached one, dropped otherwise. Never fails; undeliverable messages are dropped.
void deliver_port_message(PortTable& ports, EventBus& bus, PortBrain* brain, std::string_view from,
                          const std::string& port_id, Json message);

}  // namespace velmora
