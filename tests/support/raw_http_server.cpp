#include "support/raw_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <strings.h>

namespace velmora::testing {

std::string RawRequest::target() const {
    const size_t a = head.find(' ');
    const size_t b = head.find(' ', a + 1);
    return head.substr(a + 1, b - a - 1);
}

std::vector<std::string> RawRequest::header_values(const std::string& name) const {
    std::vector<std::string> out;
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const size_t end = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, end - pos - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && colon == name.size() && ::strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            out.push_back(value);
        }
        pos = end;
    }
    return out;
}

std::string raw_reply(int status, const std::string& body, const std::vector<std::string>& header_lines) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& line : header_lines) out += line + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
}

RawHttpServer::RawHttpServer(std::function<std::string(const RawRequest&)> handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
        std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
        while (!quit_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

RawHttpServer::~RawHttpServer() {
    quit_ = true;
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listener_);
}

std::string RawHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RawRequest> RawHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void RawHttpServer::serve(int fd) {
    std::string data;
    char buf[65536];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
        if (head_end != std::string::npos && data.size() >= head_end + want) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            if (quit_) break;
            continue;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (head_end == std::string::npos) {
            const size_t at = data.find("\r\n\r\n");
            if (at == std::string::npos) continue;
            head_end = at + 4;
            RawRequest r{data.substr(0, head_end), {}};
            const auto lengths = r.header_values("content-length");
            want = lengths.empty() ? 0 : std::strtoul(lengths[0].c_str(), nullptr, 10);
        }
    }
    RawRequest request;
    if (head_end != std::string::npos) {
        request.head = data.substr(0, head_end);
        request.body = data.substr(head_end, want);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        const std::string reply = handler_(request);
        size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

int connect_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

std::string raw_exchange(uint16_t port, std::string_view bytes, bool end_sending) {
    const int fd = connect_loopback(port);
    if (fd < 0) return "<no connection>";
    send_all(fd, bytes);
    if (end_sending) ::shutdown(fd, SHUT_WR);
    std::string reply = read_to_end(fd);
    ::close(fd);
    return reply;
}

}  // namespace velmora::testing
