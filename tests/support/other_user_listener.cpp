#include "support/other_user_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace velmora::testing {

namespace {

bool write_all(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, size_t size, std::chrono::milliseconds timeout) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return false;
        const ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The child's whole life, with nothing but system calls after the fork: the port first (0 when
// it could not listen), then one count a connection.
[[noreturn]] void serve_as_other_user(int report) {
    uint16_t port = 0;
    const gid_t gid = kOtherUid;
    if (setgroups(1, &gid) != 0 || setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) {
        write_all(report, &port, sizeof(port));
        _exit(1);
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        write_all(report, &port, sizeof(port));
        _exit(1);
    }
    port = ntohs(address.sin_port);
    write_all(report, &port, sizeof(port));
    for (;;) {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        uint64_t bytes = 0;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(connection, buffer, sizeof(buffer));
            if (n <= 0) break;
            bytes += static_cast<uint64_t>(n);
        }
        close(connection);
        if (!write_all(report, &bytes, sizeof(bytes))) _exit(0);
    }
}

}  // namespace

bool OtherUserListener::available() { return geteuid() == 0; }

OtherUserListener::OtherUserListener() {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    child_ = fork();
    if (child_ == 0) {
        close(pipe_ends[0]);
        serve_as_other_user(pipe_ends[1]);
    }
    close(pipe_ends[1]);
    reports_ = pipe_ends[0];
    if (child_ < 0) return;
    uint16_t port = 0;
    if (read_all(reports_, &port, sizeof(port), std::chrono::seconds(10))) port_ = port;
}

OtherUserListener::~OtherUserListener() {
    if (child_ > 0) {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    if (reports_ >= 0) close(reports_);
}

std::optional<size_t> OtherUserListener::next_connection(std::chrono::milliseconds timeout) {
    uint64_t bytes = 0;
    if (reports_ < 0 || !read_all(reports_, &bytes, sizeof(bytes), timeout)) return std::nullopt;
    return static_cast<size_t>(bytes);
}

}  // namespace velmora::testing
