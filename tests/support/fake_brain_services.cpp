#include "support/fake_brain_services.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brain/brain.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/cloud_switches.hpp"

namespace velmora::testing {

void CallLog::add(std::string call) {
    {
        std::lock_guard lock(mutex_);
        entries_.push_back({std::move(call), std::chrono::steady_clock::now()});
    }
    cv_.notify_all();
}

std::vector<std::string> CallLog::calls() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.call);
    return out;
}

std::vector<CallLog::Entry> CallLog::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

size_t CallLog::count(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.call == call; });
}

void CallLog::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

bool CallLog::wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                         std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] {
        std::vector<std::string> calls;
        for (const auto& e : entries_) calls.push_back(e.call);
        return done(calls);
    });
}

namespace {

// Logs the end of a bridge client however its frame goes away.
struct EndNote {
    CallLog& log;
    uint64_t generation;
    ~EndNote() { log.add(fmt::format("bridge_end {}", generation)); }
};

}  // namespace

Task<void> FakeBridge::run_bridge(std::shared_ptr<Brain>, uint64_t generation, uint16_t port) {
    log_.add(fmt::format("bridge_start {} {}", generation, port));
    EndNote note{log_, generation};
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
}

void FakeBridge::set_bridge_status(Brain&, std::string_view status) {
    log_.add(fmt::format("bridge_status {}", status));
}

Task<void> FakeRemoteControl::sync_remote_control(std::shared_ptr<Brain> brain) {
    log_.add("remote_sync scope=" + brain->cloud->approval_scope.copy());
    co_return;
}

void FakeRemoteControl::apply_bridge_setting(Brain& brain) { velmora::apply_bridge_setting(brain); }

void FakeRemoteControl::apply_remote_approval_scope(Brain& brain) { velmora::apply_remote_approval_scope(brain); }

Task<void> FakeRemoteControl::reapply_link_settings_loop(std::shared_ptr<Brain> brain,
                                                         std::chrono::steady_clock::duration period) {
    return velmora::reapply_link_settings_loop(std::move(brain), period);
}

Task<void> FakeMcpServers::sync_mcp_servers(std::shared_ptr<Brain>) {
    log_.add("mcp_sync");
    co_return;
}

Task<void> FakeWorkflowTriggers::register_schedule_triggers(std::shared_ptr<Brain>) {
    log_.add("schedule_triggers");
    co_return;
}

Task<void> FakeWorkflowTriggers::register_webhook_triggers(std::shared_ptr<Brain>) {
    log_.add("webhook_triggers");
    co_return;
}

void RecordingMirror::mirror_brain_event(Json event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::vector<Json> RecordingMirror::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Json> RecordingMirror::of_type(const std::string& type) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& e : events_)
        if (json_string_member(e, "type") == type) out.push_back(e);
    return out;
}

void RecordingMirror::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

}  // namespace velmora::testing
