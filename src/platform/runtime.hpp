#pragma once
// The asynchronous runtime: one io_context run by a pool of worker threads for coroutines, and
// a separate blocking pool for file work and other calls that would stall a worker.
#include <chrono>
#include <exception>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
public:
    explicit Runtime(unsigned workers = default_workers(), unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::io_context& context() { return io_; }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Starts a coroutine on the workers and forgets it. An exception that escapes the task is
    // logged, never rethrown into the runtime.
    void spawn(Task<void> task);

    // Stops the workers and waits for them, then drops the pending tasks at once, so that what
    // their frames release on the way out still finds the state it refers to.
    void shutdown();

    static unsigned default_workers();

private:
    // Contexts whose pending handlers can be destroyed before the contexts themselves.
    struct Context : asio::io_context {
        void drop_pending() { asio::execution_context::shutdown(); }
    };
    struct Pool : asio::thread_pool {
        using asio::thread_pool::thread_pool;
        void drop_pending() { asio::execution_context::shutdown(); }
    };

    Context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    Pool blocking_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

// Runs fn on the given blocking pool and resumes the awaiting coroutine on its own executor
// with the result (or the exception fn threw).
template <class F>
auto run_blocking(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        pool.get_executor(), [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); }, asio::use_awaitable);
}

// Waits for the duration on the calling coroutine's executor. Cancellable.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace velmora
