#pragma once
// A TCP server of another user on 127.0.0.1: a child process that drops to the uid and gid of
// "nobody" (65534) before it makes its socket, so the kernel's table names that user as the
// listener's owner. It takes connections one after another and reports, for each, how many bytes
// came before the client closed it. Only root can start one; `available()` says so.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora::testing {

inline constexpr uint32_t kOtherUid = 65534;

class OtherUserListener {
public:
    // Whether this process may start one (it runs as root).
    static bool available();

    OtherUserListener();
    ~OtherUserListener();
    OtherUserListener(const OtherUserListener&) = delete;
    OtherUserListener& operator=(const OtherUserListener&) = delete;

    // 0 when the child could not start listening.
    uint16_t port() const { return port_; }
    // The bytes of the next connection that ended; none when none ended in time.
    std::optional<size_t> next_connection(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    pid_t child_ = -1;
    int reports_ = -1;  // the read end of the child's report pipe
    uint16_t port_ = 0;
};

}  // namespace velmora::testing
