#pragma once
// A desktop notification service on the session bus the test runs on (the private bus of
// tests/harness/with-session): it takes the name org.freedesktop.Notifications, answers every
// Notify with a new id and keeps what it was asked to show. Gone (and the name free) when
// destroyed.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace velmora::testing {

struct ShownNotification {
    std::string app_name;
    std::string summary;
    std::string body;
};

class FakeNotificationService {
public:
    FakeNotificationService() = default;
    ~FakeNotificationService();
    FakeNotificationService(const FakeNotificationService&) = delete;
    FakeNotificationService& operator=(const FakeNotificationService&) = delete;

    // Connects to the session bus and takes the name.
    Result<void> start();
    std::vector<ShownNotification> shown() const;
    // Waits until at least n notifications came; the deadline only keeps a broken test from hanging.
    bool wait_for(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

private:
    friend struct FakeNotificationFilter;
    void record(ShownNotification n);

    GDBusConnection* connection_ = nullptr;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<ShownNotification> shown_;
};

}  // namespace velmora::testing
