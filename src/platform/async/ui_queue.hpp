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

class UiQueue {
public:
    // Attaches to the given main context (the default one when null). The thread that runs
    // that context becomes the UI thread.
    explicit UiQueue(GMainContext* context = nullptr);
    ~UiQueue();
    UiQueue(const UiQueue&) = delete;
    UiQueue& operator=(const UiQueue&) = delete;

    void post(std::function<void()> fn);

    // True on the thread that drains the queue (the thread that created it until it first runs).
    bool on_ui_thread() const;

    // Runs fn on the UI thread and resumes the calling coroutine with its result; what fn throws
    // is rethrown in the coroutine.
    template <class F>
    auto call(F fn) -> asio::awaitable<std::invoke_result_t<F>>;

    size_t pending() const;

private:
    struct Source;
    static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
    void drain();

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> items_;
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
