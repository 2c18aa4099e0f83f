#include "platform/async/runtime.hpp"

#include <algorithm>

#include "platform/async/outside_wakers.hpp"
#include "platform/log.hpp"

namespace velmora {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
    workers = std::max(1u, workers);
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        threads_.emplace_back([this] {
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception& e) {
                    log_event("runtime", "a task failed: {}", e.what());
                }
            }
        });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    // Before the workers: what a thread outside the runtime would still wake must find them
    // running, and nothing may wake a frame that dropping the pending work below has freed.
    asio::use_service<OutsideWakers>(io_).stop_all();
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    blocking_.stop();
    blocking_.join();
    blocking_.drop_pending();
    io_.drop_pending();
}

void Runtime::spawn(Task<void> task) {
    asio::co_spawn(asio::make_strand(io_), std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log_event("runtime", "a task failed: {}", ex.what());
        } catch (...) {
            log_event("runtime", "a task failed with an unknown error");
        }
    });
}

bool OutsideWakers::add(const std::shared_ptr<OutsideWaker>& waker) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    std::erase_if(wakers_, [](const std::weak_ptr<OutsideWaker>& w) { return w.expired(); });
    for (const auto& w : wakers_)
        if (!w.owner_before(waker) && !waker.owner_before(w)) return true;
    wakers_.push_back(waker);
    return true;
}

void OutsideWakers::stop_all() {
    std::vector<std::weak_ptr<OutsideWaker>> wakers;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        wakers.swap(wakers_);
    }
    for (auto it = wakers.rbegin(); it != wakers.rend(); ++it) {
        auto waker = it->lock();
        if (!waker) continue;
        try {
            waker->stop_waking();
        } catch (const std::exception& e) {
            log_event("runtime", "a thread outside the runtime did not stop: {}", e.what());
        }
    }
}

unsigned Runtime::default_workers() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 2u, 8u);
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velmora
