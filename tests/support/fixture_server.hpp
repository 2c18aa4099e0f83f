#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for whole-program tests: serves fixture pages from a
// table of paths, on a port of its own, from a thread of its own. Unknown paths answer 404.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora::testing {

class FixtureServer {
public:
    struct Page {
        std::string body;
        std::string content_type = "text/html; charset=utf-8";
    };

    FixtureServer();  // listening on 127.0.0.1 at a free port when it returns
    ~FixtureServer();
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    // Serves `body` at `path` (the query is not part of the match); replaces an earlier page.
    void add(std::string path, std::string body, std::string content_type = "text/html; charset=utf-8");

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(std::string_view path) const;
    // The request targets served so far (path and query), in order.
    std::vector<std::string> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

}  // namespace velmora::testing
