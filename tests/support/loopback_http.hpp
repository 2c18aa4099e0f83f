#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 (a free port) for whole-program tests, on its own thread:
// each request is answered by the handler and counted. One request per connection.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testing {

struct LoopbackReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    static LoopbackReply html(std::string body) { return {200, {{"content-type", "text/html; charset=utf-8"}}, std::move(body)}; }
    static LoopbackReply redirect(std::string location) { return {302, {{"location", std::move(location)}}, {}}; }
};

class LoopbackHttp {
public:
    // `handler` gets the request target (path and query) and runs on the server's thread.
    explicit LoopbackHttp(std::function<LoopbackReply(const std::string& target)> handler);
    ~LoopbackHttp();
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(const std::string& path = "") const;
    size_t request_count() const { return requests_.load(); }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
    std::atomic<size_t> requests_{0};
    std::thread thread_;
};

}  // namespace velmora::testing
