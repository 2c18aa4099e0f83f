#pragma once
// A Secret Service on a private D-Bus bus of its own that never answers, or refuses every call:
// the keychain of a desktop whose daemon hangs (or whose collection waits on a prompt nobody
// sees), or of one without a working keychain. The program under test is pointed at the bus
// through DBUS_SESSION_BUS_ADDRESS; the test's own bus and keyring are left alone.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "util/result.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace velmora::testing {

class FakeSecretService {
public:
    enum class Mode { silent, refusing };

    // The bus socket goes in `folder`.
    FakeSecretService(Mode mode, std::filesystem::path folder);
    ~FakeSecretService();
    FakeSecretService(const FakeSecretService&) = delete;
    FakeSecretService& operator=(const FakeSecretService&) = delete;

    // Starts the bus and takes the name org.freedesktop.secrets on it.
    Result<void> start();
    const std::string& address() const { return address_; }
    // How many calls reached the service.
    int calls() const { return calls_.load(); }

private:
    friend struct FakeSecretServiceFilter;

    Mode mode_;
    std::filesystem::path folder_;
    std::string address_;
    pid_t bus_pid_ = -1;
    GDBusConnection* connection_ = nullptr;
    std::atomic<int> calls_{0};
};

}  // namespace velmora::testing
