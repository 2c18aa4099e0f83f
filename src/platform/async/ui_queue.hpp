#pragma once
// The one road onto the GTK thread. GTK and WebKit may only be touched on the thread that runs
// the main context; every other thread posts a function here. One multi-producer queue,
// drained in order by one GLib source on the main context: what one thread posts runs in the
// order it was posted, and across threads in the order the posts happened.
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include <glib.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace asio = boost::asio;

// Work that a slow UI thread, a page that cannot keep up or an outside flood could pile up
// without limit (events for the pages). It waits in the same order as every other post, but
// against a bound of its own: past it the oldest such work still waiting is dropped, never a
// plain post.
class BoundedUiWork {
public:
    virtual ~BoundedUiWork() = default;
    virtual void run() = 0;
    // Roughly what it holds, in bytes; read under the queue's lock, so it must be cheap.
    virtual size_t bytes() const = 0;
    // Offered each bounded work still waiting, oldest first, before this one is queued: it may
    // take over what `older` carries that it makes stale. True when `older` is left with nothing
    // to do (it is then removed). Runs under the queue's lock: no posting, no blocking.
    virtual bool absorb(BoundedUiWork& older) {
        (void)older;
        return false;
    }
};

struct UiQueueLimits {
    size_t items = 16384;             // bounded works waiting
    size_t bytes = size_t{64} << 20;  // and what they hold together
};

class UiQueue {
public:
    // Attaches to the given main context (the default one when null). The thread that runs
    // that context becomes the UI thread.
    explicit UiQueue(GMainContext* context = nullptr, UiQueueLimits limits = {});
    ~UiQueue();
    UiQueue(const UiQueue&) = delete;
    UiQueue& operator=(const UiQueue&) = delete;

    // Never dropped: calls the program waits for, and steps whose loss would break it.
    void post(std::function<void()> fn);
    // Held against the limits: once more bounded work waits than they allow, the oldest is
    // dropped (never the one just posted) and the first drop until the queue empties is logged.
    void post_bounded(std::unique_ptr<BoundedUiWork> work);

    // True on the thread that drains the queue (the thread that created it until it first runs).
    bool on_ui_thread() const;

    // Runs fn on the UI thread and resumes the calling coroutine with its result; what fn throws
    // is rethrown in the coroutine.
    template <class F>
    auto call(F fn) -> asio::awaitable<std::invoke_result_t<F>>;

    size_t pending() const;
    // The bounded works waiting, and the bytes they hold.
    size_t pending_bounded() const;
    size_t pending_bounded_bytes() const;

private:
    struct Source;
    struct Item {
        std::function<void()> fn;             // a plain post, or
        std::unique_ptr<BoundedUiWork> work;  // a bounded one
        size_t bytes = 0;                     // what `work` held when last counted
    };
    static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
    void drain();
    void push_locked(Item item);

    mutable std::mutex mutex_;
    std::deque<Item> items_;
    const UiQueueLimits limits_;
    size_t bounded_ = 0;
    size_t bounded_bytes_ = 0;
    bool dropping_ = false;  // logged once until the queue empties
    GSource* source_ = nullptr;
    std::thread::id ui_thread_;
};

// Not a coroutine itself: g++ 12 miscompiles a coroutine whose body captures a by-value
// parameter in a lambda (the captured copy of `fn` came out corrupt), so this only builds the
// operation and hands back its awaitable.
template <class F>
auto UiQueue::call(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            [this, fn = std::move(fn)](auto handler) mutable {
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                post([h, fn = std::move(fn)]() mutable {
                    std::exception_ptr error;
                    try {
                        fn();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto ex = asio::get_associated_executor(*h);
                    asio::post(ex, [h, error]() mutable { (*h)(error); });
                });
            },
            asio::use_awaitable);
    } else {
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
            [this, fn = std::move(fn)](auto handler) mutable {
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                post([h, fn = std::move(fn)]() mutable {
                    std::exception_ptr error;
                    R result{};
                    try {
                        result = fn();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto ex = asio::get_associated_executor(*h);
                    asio::post(ex, [h, error, result = std::move(result)]() mutable { (*h)(error, std::move(result)); });
                });
            },
            asio::use_awaitable);
    }
}

}  // namespace velmora
