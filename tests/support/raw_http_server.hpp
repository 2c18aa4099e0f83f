#pragma once
// An HTTP/1.1 server on 127.0.0.1 (a free port) that keeps every request exactly as it came off
// the wire and answers with the bytes its handler gives, one request per connection, each
// connection on a thread of its own (so a handler may sit on a reply to test a time limit).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::testing {

struct RawRequest {
    std::string head;  // request line and header lines, up to and including the blank line
    std::string body;  // as many bytes as Content-Length said
    std::string method() const { return head.substr(0, head.find(' ')); }
    std::string target() const;
    // The value of every header line of this name (compared without regard to ASCII case).
    std::vector<std::string> header_values(const std::string& name) const;
};

// "HTTP/1.1 {status} X\r\n" + the header lines + Content-Length + Connection: close + body.
std::string raw_reply(int status, const std::string& body, const std::vector<std::string>& header_lines = {});

class RawHttpServer {
public:
    explicit RawHttpServer(std::function<std::string(const RawRequest&)> handler);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const;
    std::vector<RawRequest> requests() const;

private:
    void serve(int fd);
    std::function<std::string(const RawRequest&)> handler_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> quit_{false};
    mutable std::mutex mutex_;
    std::vector<RawRequest> requests_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// The client side of a raw exchange with a server on 127.0.0.1: a connection (no delay; a read
// gives up after 20 s), or -1 when none could be made.
int connect_loopback(uint16_t port);
void send_all(int fd, std::string_view bytes);
// All that comes on the connection until the other side closes it.
std::string read_to_end(int fd);
// Sends the bytes on a fresh connection (then, unless told otherwise, ends its side) and answers
// all that came back until the server closed; "<no connection>" when it could not connect.
std::string raw_exchange(uint16_t port, std::string_view bytes, bool end_sending = true);

}  // namespace velmora::testing
