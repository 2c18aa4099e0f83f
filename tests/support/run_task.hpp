#pragma once
// Runs a coroutine on a runtime and waits for its result on the test thread.
#include <exception>
#include <future>
#include <utility>

#include "platform/async/runtime.hpp"

namespace velmora::testing {

template <class T>
T run_task(Runtime& rt, Task<T> task) {
    std::promise<T> done;
    auto fut = done.get_future();
    asio::co_spawn(asio::make_strand(rt.context()), std::move(task), [&done](std::exception_ptr e, T value) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(value));
    });
    return fut.get();
}

inline void run_task(Runtime& rt, Task<void> task) {
    std::promise<void> done;
    auto fut = done.get_future();
    asio::co_spawn(asio::make_strand(rt.context()), std::move(task), [&done](std::exception_ptr e) {
        if (e) done.set_exception(e);
        else done.set_value();
    });
    fut.get();
}

}  // namespace velmora::testing
