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
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

    // The bare io_context executor, for objects shared between tasks (channels, stores). A task
    // that co_spawns by hand should spawn on asio::make_strand(context()) instead.
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::io_context& context() { return io_; }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Starts a coroutine on the workers, on a strand of its own, and forgets it: the task's own
    // steps never run on two threads at once (so both sides of `a || b` inside it take turns).
    // An exception that escapes the task is logged, never rethrown into the runtime.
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

namespace detail {

// The pool side of run_blocking. fn is a parameter of a named coroutine, so it lives in this
// frame for as long as the call runs; a capturing lambda built inside the co_await instead is
// destroyed twice by g++ 12.
template <class F>
Task<std::invoke_result_t<F&>> call_on_pool(F fn) {
    co_return fn();
}

}  // namespace detail

// Runs fn on the given blocking pool and resumes the awaiting coroutine on its own executor
// with the result (or the exception fn threw). Capture by reference (the awaiting frame outlives
// the call) or name the lambda before the co_await: g++ 12 destroys a lambda temporary that
// captures something with a destructor twice when it is built inside a co_await expression.
//
// Work on the pool cannot be interrupted: a caller that is cancelled (a stop racing the call)
// still waits here until fn returns. The pool side is never handed the cancellation, which it
// could not act on and which asio would raise on the pool thread itself, ending the program.
template <class F>
auto run_blocking(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
    auto call = detail::call_on_pool(std::move(fn));
    co_return co_await asio::co_spawn(pool.get_executor(), std::move(call),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Waits for the duration on the calling coroutine's executor. Cancellable.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace velmora
