#include "platform/async/channels.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "support/run_task.hpp"

namespace velmora {
namespace {

using testing::run_task;

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Broadcast, ListenerThatFallsBehindLosesTheOldest) {
    Runtime rt(2);
    Broadcast<int> channel(rt.executor(), 64);
    auto rx = channel.subscribe();
    for (int i = 0; i < 70; ++i) channel.send(i);
    std::vector<int> got;
    while (auto v = rx.try_recv()) got.push_back(*v);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got.front(), 6);
    EXPECT_EQ(got.back(), 69);
    EXPECT_EQ(rx.missed(), 6u);
}

TEST(Broadcast, EveryListenerSeesEveryMessageAfterItSubscribed) {
    Runtime rt(2);
    Broadcast<int> channel(rt.executor(), 8);
    EXPECT_EQ(channel.send(1), 0u);  // no listener: dropped
    auto a = channel.subscribe();
    channel.send(2);
    auto b = channel.subscribe();
    channel.send(3);
    EXPECT_EQ(a.try_recv(), 2);
    EXPECT_EQ(a.try_recv(), 3);
    EXPECT_EQ(b.try_recv(), 3);
    EXPECT_EQ(b.try_recv(), std::nullopt);
}

TEST(Broadcast, AwaitingListenerWakesOnSendAndEndsOnClose) {
    Runtime rt(2);
    auto channel = std::make_unique<Broadcast<int>>(rt.executor(), 4);
    auto rx = channel->subscribe();
    std::thread sender([&] {
        std::this_thread::sleep_for(20ms);
        channel->send(7);
        channel->close();
    });
    auto got = run_task<std::vector<int>>(rt, [&]() -> Task<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await rx.recv()) out.push_back(*v);
        co_return out;
    }());
    sender.join();
    EXPECT_EQ(got, std::vector<int>{7});
}

TEST(Broadcast, AMessageEveryListenerTookLeavesTheSlots) {
    Runtime rt(2);
    Broadcast<std::shared_ptr<int>> channel(rt.executor(), 8);
    auto quick = channel.subscribe();
    auto slow = channel.subscribe();
    auto first = std::make_shared<int>(1);
    channel.send(first);
    channel.send(std::make_shared<int>(2));
    ASSERT_TRUE(quick.try_recv());
    ASSERT_TRUE(quick.try_recv());
    // The slow one has yet to read both.
    EXPECT_EQ(channel.held(), 2u);
    EXPECT_EQ(first.use_count(), 2);
    EXPECT_EQ(*slow.try_recv().value(), 1);
    EXPECT_EQ(channel.held(), 1u);
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(*slow.try_recv().value(), 2);
    EXPECT_EQ(channel.held(), 0u);
    // Taken by all, nothing is lost: later messages still come in order.
    channel.send(std::make_shared<int>(3));
    EXPECT_EQ(*quick.try_recv().value(), 3);
    EXPECT_EQ(*slow.try_recv().value(), 3);
    EXPECT_EQ(slow.missed(), 0u);
}

TEST(Broadcast, AListenerThatGoesLetsGoOfWhatOnlyItHadToRead) {
    Runtime rt(2);
    Broadcast<int> channel(rt.executor(), 8);
    auto reader = channel.subscribe();
    std::optional<Broadcast<int>::Receiver> idle(channel.subscribe());
    channel.send(1);
    channel.send(2);
    reader.try_recv();
    reader.try_recv();
    EXPECT_EQ(channel.held(), 2u);
    idle.reset();
    EXPECT_EQ(channel.held(), 0u);
    EXPECT_EQ(channel.receiver_count(), 1u);
}

TEST(Broadcast, AReceiverGivenAnotherPlaceLeavesItsOldOne) {
    Runtime rt(2);
    Broadcast<int> channel(rt.executor(), 8);
    auto rx = channel.subscribe();
    channel.send(1);
    rx = channel.subscribe();
    EXPECT_EQ(channel.receiver_count(), 1u);
    EXPECT_EQ(channel.held(), 0u);
    channel.send(2);
    EXPECT_EQ(rx.try_recv(), 2);
}

TEST(Broadcast, ACounterCountsWhatItAskedAboutAndKeepsNothing) {
    Runtime rt(2);
    Broadcast<int> channel(rt.executor(), 8);
    auto evens = channel.subscribe_count([](const int& v) { return v % 2 == 0; });
    for (int i = 0; i < 100; ++i) channel.send(i);
    EXPECT_EQ(channel.held(), 0u);
    EXPECT_EQ(evens.take(), 50u);
    EXPECT_EQ(evens.take(), 0u);
    auto rx = channel.subscribe();
    channel.send(4);
    channel.send(5);
    EXPECT_EQ(evens.take(), 1u);
    EXPECT_EQ(rx.try_recv(), 4);
    EXPECT_EQ(rx.try_recv(), 5);
}

TEST(StopSignal, FiredFromAnotherThreadWakesAnAwaitingCoroutine) {
    Runtime rt(2);
    StopSignal stop(rt.executor());
    std::atomic<bool> waiting{false};
    std::thread firer([&] {
        while (!waiting) std::this_thread::yield();
        std::this_thread::sleep_for(10ms);
        stop.fire();
    });
    // The stop must win against a wait far longer than the test's own time limit.
    const auto which = run_task<size_t>(rt, [&]() -> Task<size_t> {
        waiting = true;
        auto r = co_await (stop.wait() || sleep_for(3600s));
        co_return r.index();
    }());
    firer.join();
    EXPECT_EQ(which, 0u);
    EXPECT_TRUE(stop.fired());
    // Waiting on a signal already fired returns at once.
    run_task<int>(rt, [&]() -> Task<int> { co_await stop.wait(); co_return 0; }());
}

TEST(AsyncQueue, DeliversInOrderAndDrainsAfterClose) {
    Runtime rt(2);
    AsyncQueue<int> q(rt.executor());
    for (int i = 0; i < 5; ++i) q.push(i);
    q.close();
    EXPECT_FALSE(q.push(99));
    auto got = run_task<std::vector<int>>(rt, [&]() -> Task<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await q.pop()) out.push_back(*v);
        co_return out;
    }());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncQueue, ManyProducersOneConsumerLoseNothing) {
    Runtime rt(4);
    AsyncQueue<int> q(rt.executor());
    constexpr int kThreads = 4, kEach = 2000;
    auto consumer = std::async(std::launch::async, [&] {
        return run_task<std::vector<int>>(rt, [&]() -> Task<std::vector<int>> {
            std::vector<int> out;
            while (out.size() < kThreads * kEach) out.push_back(*co_await q.pop());
            co_return out;
        }());
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) q.push(t * kEach + i);
        });
    for (auto& p : producers) p.join();
    auto got = consumer.get();
    std::vector<int> last(kThreads, -1);
    for (int v : got) {
        const int t = v / kEach;
        EXPECT_GT(v, last[t]);  // each producer's items stay in order
        last[t] = v;
    }
    EXPECT_EQ(got.size(), size_t{kThreads * kEach});
}

TEST(AsyncQueue, PopCancelledByStopReturnsAtOnce) {
    Runtime rt(2);
    AsyncQueue<int> q(rt.executor());
    StopSignal stop(rt.executor());
    stop.fire();
    const auto which = run_task<size_t>(rt, [&]() -> Task<size_t> {
        auto r = co_await (q.pop() || stop.wait());
        co_return r.index();
    }());
    EXPECT_EQ(which, 1u);
    q.push(1);  // the cancelled pop took nothing
    EXPECT_EQ(q.try_pop(), 1);
}

// Items are (name, how it goes when full, bytes); the queue holds 3 items and 100 bytes.
TEST(BoundedQueue, AFullQueueDropsTheOldestDroppableAndNeverAKeptItem) {
    struct Push {
        const char* name;
        WhenFull when;
        size_t bytes;
        Pushed want;
    };
    struct Case {
        const char* what;
        std::vector<Push> pushes;
        std::vector<std::string> left;
        uint64_t dropped;
    };
    const auto D = WhenFull::drop_oldest, K = WhenFull::wait, A = WhenFull::admit;
    const auto T = Pushed::taken;
    const std::vector<Case> cases = {
        {"droppables make room for the newest", {{"a1", D, 1, T}, {"a2", D, 1, T}, {"a3", D, 1, T}, {"a4", D, 1, T}},
         {"a2", "a3", "a4"}, 1},
        {"a kept item takes the room of the oldest droppable", {{"a1", D, 1, T}, {"t1", K, 1, T}, {"a2", D, 1, T}, {"t2", K, 1, T}},
         {"t1", "a2", "t2"}, 1},
        {"kept items alone: the next is refused, a droppable drops itself",
         {{"t1", K, 1, T}, {"t2", K, 1, T}, {"t3", K, 1, T}, {"t4", K, 1, Pushed::refused}, {"a1", D, 1, Pushed::dropped}},
         {"t1", "t2", "t3"}, 1},
        {"an admitted item goes beyond the limits", {{"t1", K, 1, T}, {"t2", K, 1, T}, {"t3", K, 1, T}, {"end", A, 1, T}},
         {"t1", "t2", "t3", "end"}, 0},
        {"bytes count as well", {{"a1", D, 60, T}, {"a2", D, 30, T}, {"t1", K, 50, T}}, {"a2", "t1"}, 1},
        {"an item alone fits whatever its size", {{"big", K, 500, T}, {"t1", K, 1, Pushed::refused}}, {"big"}, 0},
    };
    Runtime rt(1);
    for (const auto& c : cases) {
        BoundedQueue<std::string> q(rt.executor(), QueueLimits{3, 100});
        for (const auto& p : c.pushes) EXPECT_EQ(q.try_push(p.name, p.when, p.bytes), p.want) << c.what << ": " << p.name;
        std::vector<std::string> left;
        while (auto v = q.try_pop()) left.push_back(*v);
        EXPECT_EQ(left, c.left) << c.what;
        EXPECT_EQ(q.dropped(), c.dropped) << c.what;
        EXPECT_EQ(q.bytes(), 0u) << c.what;
    }
}

TEST(BoundedQueue, AWaitingPushGoesOnWhenRoomIsMadeAndEndsWhenClosed) {
    Runtime rt(2);
    BoundedQueue<int> q(rt.executor(), QueueLimits{1, 100});
    ASSERT_EQ(q.try_push(1, WhenFull::wait), Pushed::taken);
    auto pushed = std::async(std::launch::async, [&] { return run_task<bool>(rt, q.push(2)); });
    // The pop makes room for the waiting push, whenever it started waiting.
    EXPECT_EQ(q.try_pop(), 1);
    EXPECT_TRUE(pushed.get());
    EXPECT_EQ(q.try_pop(), 2);

    ASSERT_EQ(q.try_push(3, WhenFull::wait), Pushed::taken);
    auto ended = std::async(std::launch::async, [&] { return run_task<bool>(rt, q.push(4)); });
    q.close();
    EXPECT_FALSE(ended.get());
    EXPECT_EQ(q.try_push(5, WhenFull::admit), Pushed::closed);
    EXPECT_EQ(q.try_pop(), 3);  // what was there drains after the close
    EXPECT_FALSE(q.try_pop().has_value());
}

TEST(OneShot, DeliversTheValueOrNothingWhenTheSenderIsDropped) {
    Runtime rt(2);
    auto [tx, rx] = make_oneshot<std::string>(rt.executor());
    std::thread t([tx = std::move(tx)]() mutable { tx.send("answer"); });
    t.join();
    EXPECT_EQ(run_task(rt, rx.get()), "answer");

    auto pair2 = make_oneshot<std::string>(rt.executor());
    { auto dropped = std::move(pair2.first); }
    EXPECT_EQ(run_task(rt, pair2.second.get()), std::nullopt);
}

struct MutexRecord {
    std::mutex lock;
    int inside = 0, most = 0, done = 0;
    std::promise<void> finished;
};

// A coroutine lambda's captures die with the lambda object, so the task takes its state as
// parameters, which live in the coroutine frame.
Task<void> hold_mutex(AsyncMutex& mutex, MutexRecord& rec, int total) {
    {
        auto guard = co_await mutex.lock();
        {
            std::lock_guard l(rec.lock);
            rec.most = std::max(rec.most, ++rec.inside);
        }
        co_await sleep_for(100us);
        std::lock_guard l(rec.lock);
        --rec.inside;
    }
    // Reported only once the guard is gone, so the test's own try_lock never races the unlock.
    std::lock_guard l(rec.lock);
    if (++rec.done == total) rec.finished.set_value();
}

TEST(AsyncMutex, OneHolderAtATime) {
    Runtime rt(4);
    AsyncMutex mutex(rt.executor());
    MutexRecord rec;
    constexpr int kTasks = 50;
    for (int i = 0; i < kTasks; ++i) rt.spawn(hold_mutex(mutex, rec, kTasks));
    rec.finished.get_future().wait();
    EXPECT_EQ(rec.most, 1);
    auto held = mutex.try_lock();
    EXPECT_TRUE(held.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
}

TEST(Runtime, BlockingWorkRunsOffTheWorkers) {
    Runtime rt(2, 2);
    const auto ids = run_task<std::pair<std::thread::id, std::thread::id>>(
        rt, [&]() -> Task<std::pair<std::thread::id, std::thread::id>> {
            auto pool_id = co_await run_blocking(rt.blocking_pool(), [] { return std::this_thread::get_id(); });
            co_return std::make_pair(pool_id, std::this_thread::get_id());
        }());
    EXPECT_NE(ids.first, ids.second);
}

}  // namespace
}  // namespace velmora
