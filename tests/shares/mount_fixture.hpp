#pragma once
// An opened share without a peer link: its record talks to the test's own channel, the list and
// the events are a real share service's, and the keep-alive's waits are milliseconds.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shares/mount_client.hpp"
#include "shares/mount_records.hpp"
#include "shares/share_fixture.hpp"
#include "shares/share_mounts.hpp"

namespace velmora::testing {

inline constexpr const char* kMountShareId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60";

// A share service whose brain events are kept.
struct RecordingShares {
    explicit RecordingShares(Runtime& runtime, Store& store)
        : shares(std::make_shared<Shares>(
              runtime, store, [this](Json e) { record(std::move(e)); },
              [](ApprovalPrompt) -> Task<bool> { co_return true; })) {}
    ~RecordingShares() { shares->stop(std::chrono::seconds(5)); }

    void record(Json event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<Json> fs_mounts() {
        std::lock_guard lock(mutex);
        std::vector<Json> out;
        for (const auto& e : events)
            if (e.value("type", "") == "fs_mounts") out.push_back(e);
        return out;
    }

    std::mutex mutex;
    std::vector<Json> events;
    std::shared_ptr<Shares> shares;
};

struct FakeMount {
    std::shared_ptr<FakeChannel> channel;
    std::shared_ptr<FakeConnection> connection;
    std::shared_ptr<MountRecord> record;
};

inline FakeMount fake_mount(Runtime& runtime, const std::string& share = kMountShareId) {
    FakeMount m;
    m.channel = std::make_shared<FakeChannel>(runtime.executor());
    m.connection = std::make_shared<FakeConnection>();
    auto client = std::make_shared<MountClient>(runtime.executor(), m.channel);
    m.record = std::make_shared<MountRecord>(runtime.executor(), share, "Projects", "Desk", 'M', m.connection, client);
    return m;
}

}  // namespace velmora::testing
