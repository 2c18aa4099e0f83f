#pragma once
// A further connection to the program's test hook, so that one request can wait for its answer
// while the test goes on through the program's own connection.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora::testing {

// A second connection to the program's test hook, so that one request can wait for its answer
// while the test goes on through the first.
class HookConnection {
public:
    explicit HookConnection(const std::filesystem::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~HookConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    bool send(const Json& request) {
        const std::string line = dump_json(request) + "\n";
        return ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // The next answer line: its "value", or the error.
    Result<Json> receive(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (buffer_.find('\n') == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return fail("no answer in time");
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return fail("the hook closed the connection");
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        const size_t nl = buffer_.find('\n');
        auto answer = parse_json(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (!answer) return fail(answer.error());
        if (!(*answer)["ok"].get<bool>()) return fail((*answer)["error"].get<std::string>());
        return answer->value("value", Json());
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace velmora::testing
