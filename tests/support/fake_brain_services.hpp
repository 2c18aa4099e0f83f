#pragma once
// Recording stand-ins for what the brain drives in other subsystems. Every call lands in one
// shared CallLog, in the order the calls happened, so a test can check which re-applies ran and
// in what order.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brain/services.hpp"
#include "util/json.hpp"

namespace velmora::testing {

class CallLog {
public:
    struct Entry {
        std::string call;
        std::chrono::steady_clock::time_point at;
    };

    void add(std::string call);
    std::vector<std::string> calls() const;
    std::vector<Entry> entries() const;
    size_t count(const std::string& call) const;
    void clear();
    // Waits until the predicate holds over the calls. The deadline only keeps a broken test from
    // hanging; false when it passed.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                    std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Entry> entries_;
};

// Logs "bridge_start <generation> <port>" when a client starts, "bridge_end <generation>" when
// its task is aborted, and "bridge_status <text>". A client runs until it is aborted.
class FakeBridge : public BridgeService {
public:
    explicit FakeBridge(CallLog& log) : log_(log) {}
    Task<void> run_bridge(std::shared_ptr<Brain> brain, uint64_t generation, uint16_t port) override;
    void set_bridge_status(Brain& brain, std::string_view status) override;

private:
    CallLog& log_;
};

// Logs "remote_sync scope=<approval scope at the time of the call>". The bridge switch, the
// approval scope and the re-apply loop are the cloud's own (cloud/cloud_switches), so a test sees
// what they make of the settings through the fake bridge and this log.
class FakeRemoteControl : public RemoteControl {
public:
    explicit FakeRemoteControl(CallLog& log) : log_(log) {}
    Task<void> sync_remote_control(std::shared_ptr<Brain> brain) override;
    void apply_bridge_setting(Brain& brain) override;
    void apply_remote_approval_scope(Brain& brain) override;
    Task<void> reapply_link_settings_loop(std::shared_ptr<Brain> brain,
                                          std::chrono::steady_clock::duration period) override;

private:
    CallLog& log_;
};

// Logs "mcp_sync".
class FakeMcpServers : public McpServers {
public:
    explicit FakeMcpServers(CallLog& log) : log_(log) {}
    Task<void> sync_mcp_servers(std::shared_ptr<Brain> brain) override;

private:
    CallLog& log_;
};

// Logs "schedule_triggers" and "webhook_triggers".
class FakeWorkflowTriggers : public WorkflowTriggers {
public:
    explicit FakeWorkflowTriggers(CallLog& log) : log_(log) {}
    Task<void> register_schedule_triggers(std::shared_ptr<Brain> brain) override;
    Task<void> register_webhook_triggers(std::shared_ptr<Brain> brain) override;

private:
    CallLog& log_;
};

// Keeps every brain event it is handed, in order.
class RecordingMirror : public CloudMirror {
public:
    void mirror_brain_event(Json event) override;
    std::vector<Json> events() const;
    // The events of one "type".
    std::vector<Json> of_type(const std::string& type) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Json> events_;
};

}  // namespace velmora::testing
