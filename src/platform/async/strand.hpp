#pragma once
// Runs a coroutine on a strand of the caller's executor and awaits it.
//
// Asio's awaitable operators (`a || b`) start each branch on the current executor; on the
// multi-threaded runtime the branches can then finish on two threads at once, and the group's
// cancellation of the loser races with the loser's own set-up. A coroutine that races
// operations runs its body through on_strand so all its branches take turns. Tasks started with
// Runtime::spawn are on a strand already, and run in place.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/runtime.hpp"

namespace velmora {

template <class T>
Task<T> on_strand(Task<T> task) {
    using IoExecutor = asio::io_context::executor_type;
    auto ex = co_await asio::this_coro::executor;
    // Already serialised: run in place.
    if (ex.template target<asio::strand<IoExecutor>>() || ex.template target<asio::strand<asio::any_io_executor>>())
        co_return co_await std::move(task);
    // A strand over the bare io_context executor fits inside any_io_executor's own storage, so
    // copies of it never share a heap block between threads.
    if (const auto* io = ex.template target<IoExecutor>())
        co_return co_await asio::co_spawn(asio::make_strand(*io), std::move(task), asio::use_awaitable);
    co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
}

}  // namespace velmora
