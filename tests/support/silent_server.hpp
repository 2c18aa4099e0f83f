#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/raw_http_server.hpp"

namespace velmora::testing {

// Takes every request and holds it without a word until it goes away: a peer that accepted and
// never answers.
class SilentServer {
public:
    SilentServer()
        : server_([this](const RawRequest&) {
              std::unique_lock lock(mutex_);
              released_.wait(lock, [this] { return done_; });
              return std::string();
          }) {}
    ~SilentServer() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        released_.notify_all();
    }

    std::string url(const std::string& path = "") const { return server_.url(path); }
    bool wait_for_request(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (server_.requests().empty()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool done_ = false;
    RawHttpServer server_;  // last: its connections end before the flag goes
};

}  // namespace velmora::testing
