#include "platform/async/ui_queue.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "platform/log.hpp"

namespace velmora {
namespace {

// A private main context stands in for the GTK thread's.
struct UiThreadFixture : ::testing::Test {
    GMainContext* context = g_main_context_new();
    ~UiThreadFixture() override { g_main_context_unref(context); }

    template <class Pred>
    void iterate_until(Pred done) {
        while (!done()) g_main_context_iteration(context, TRUE);
    }
};

TEST_F(UiThreadFixture, OrderIsFifoAcrossThreads) {
    UiQueue queue(context);
    constexpr int kThreads = 4, kEach = 1000;
    std::vector<std::pair<int, int>> ran;  // touched only on this (the UI) thread
    std::atomic<int> marker_posted{-1};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) queue.post([&ran, t, i] { ran.emplace_back(t, i); });
        });
    }
    for (auto& th : threads) th.join();
    // Posted strictly after every producer finished, so it must run last.
    queue.post([&] { marker_posted = static_cast<int>(ran.size()); });
    iterate_until([&] { return marker_posted >= 0; });
    ASSERT_EQ(ran.size(), size_t{kThreads * kEach});
    EXPECT_EQ(marker_posted, kThreads * kEach);
    std::vector<int> next(kThreads, 0);
    for (auto [t, i] : ran) {
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
}

TEST_F(UiThreadFixture, PostsMadeWhileDrainingRunAfterTheCurrentBatch) {
    UiQueue queue(context);
    std::vector<int> order;
    queue.post([&] {
        order.push_back(1);
        queue.post([&] { order.push_back(3); });
    });
    queue.post([&] { order.push_back(2); });
    iterate_until([&] { return order.size() == 3; });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Whether the second call's exception arrived, and the thread the first call ran on. A named
// coroutine: the task outlives the statement that spawns it, and a lambda's captures would not.
Task<std::pair<int, std::thread::id>> call_twice(UiQueue& queue) {
    const auto where = co_await queue.call([] { return std::this_thread::get_id(); });
    int thrown = 0;
    try {
        co_await queue.call([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
        thrown = 1;
    }
    co_return std::make_pair(thrown, where);
}

TEST_F(UiThreadFixture, CoroutineCallRunsOnTheUiThreadAndReturnsItsResult) {
    UiQueue queue(context);
    Runtime rt(2);
    std::promise<std::pair<int, std::thread::id>> result;
    asio::co_spawn(asio::make_strand(rt.context()), call_twice(queue),
                   [&](std::exception_ptr e, std::pair<int, std::thread::id> v) {
                       if (e) result.set_exception(e);
                       else result.set_value(v);
                       g_main_context_wakeup(context);  // let the iterating test thread see the result
                   });
    auto fut = result.get_future();
    iterate_until([&] { return fut.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    const auto [thrown, where] = fut.get();
    EXPECT_EQ(thrown, 1);
    EXPECT_EQ(where, std::this_thread::get_id());
}

// The function's own captures (here short texts, kept inside the string object) reach the UI
// thread intact; a by-value parameter captured inside a coroutine came out corrupt under g++ 12.
Task<std::string> call_with_captures(UiQueue& queue) {
    std::string label("tab-2");
    std::string long_text(300, 'x');
    auto fn = [label, long_text] { return label + ":" + std::to_string(long_text.size()); };
    co_return co_await queue.call(std::move(fn));
}

TEST_F(UiThreadFixture, CoroutineCallKeepsTheCapturesOfItsFunction) {
    UiQueue queue(context);
    Runtime rt(2);
    std::promise<std::string> result;
    asio::co_spawn(asio::make_strand(rt.context()), call_with_captures(queue), [&](std::exception_ptr e, std::string v) {
        if (e) result.set_exception(e);
        else result.set_value(std::move(v));
        g_main_context_wakeup(context);
    });
    auto fut = result.get_future();
    iterate_until([&] { return fut.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    EXPECT_EQ(fut.get(), "tab-2:300");
}

// Each job owns a shared_ptr copy, so a copy destroyed twice shows in the use count (or as a
// double free). Named before the co_await: g++ 12 destroys a capturing lambda built inside a
// co_await expression twice.
Task<int> call_many(UiQueue& queue, std::shared_ptr<int> owner, int times) {
    int sum = 0;
    for (int i = 0; i < times; ++i) {
        auto job = [owner, i] { return *owner + i; };
        sum += co_await queue.call(std::move(job));
    }
    auto quiet = [owner] { (void)*owner; };
    co_await queue.call(std::move(quiet));
    co_return sum;
}

TEST_F(UiThreadFixture, CallReleasesWhatItsFunctionOwnsExactlyOnce) {
    UiQueue queue(context);
    Runtime rt(2);
    auto owner = std::make_shared<int>(1);
    constexpr int kCalls = 50;
    std::promise<int> result;
    asio::co_spawn(asio::make_strand(rt.context()), call_many(queue, owner, kCalls),
                   [&](std::exception_ptr e, int sum) {
                       if (e) result.set_exception(e);
                       else result.set_value(sum);
                       g_main_context_wakeup(context);
                   });
    auto fut = result.get_future();
    iterate_until([&] { return fut.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    EXPECT_EQ(fut.get(), kCalls + kCalls * (kCalls - 1) / 2);
    rt.shutdown();
    EXPECT_EQ(owner.use_count(), 1);
}

// Bounded work that writes down its id when it runs; with a key, it takes over an older one of
// the same key that is still waiting.
struct Recorded final : BoundedUiWork {
    Recorded(std::vector<std::string>& ran, std::string id, size_t bytes, int key = -1)
        : ran(ran), id(std::move(id)), size(bytes), key(key) {}
    void run() override { ran.push_back(id); }
    size_t bytes() const override { return size; }
    bool absorb(BoundedUiWork& older) override {
        auto* other = dynamic_cast<Recorded*>(&older);
        return key >= 0 && other && other->key == key;
    }
    std::vector<std::string>& ran;
    std::string id;
    size_t size;
    int key;
};

size_t log_lines_with(const std::string& text) {
    size_t n = 0;
    for (const auto& line : recent_log_lines(200)) n += line.find(text) != std::string::npos;
    return n;
}

// A UI thread that does not run (a page that cannot keep up, a flood from outside) holds at most
// the bound of bounded work: the oldest goes, never a plain post, and what runs keeps its order.
TEST_F(UiThreadFixture, BoundedWorkStaysWithinItsLimitsWhileTheUiThreadDoesNotRun) {
    struct Case { const char* name; UiQueueLimits limits; size_t each; size_t kept; };
    for (auto [name, limits, each, kept] : std::initializer_list<Case>{
             {"by number", {8, 1 << 20}, 10, 8},
             {"by bytes", {1000, 1000}, 300, 3},
             {"one larger than the bound alone", {8, 100}, 500, 1},
         }) {
        UiQueue queue(context, limits);
        std::vector<std::string> ran;
        const size_t before = log_lines_with("dropping the oldest waiting events");
        for (int i = 0; i < 1000; ++i) {
            if (i % 100 == 0) queue.post([&ran, i] { ran.push_back("plain " + std::to_string(i)); });
            queue.post_bounded(std::make_unique<Recorded>(ran, std::to_string(i), each));
            ASSERT_LE(queue.pending_bounded(), kept) << name;
            ASSERT_LE(queue.pending_bounded_bytes(), std::max(limits.bytes, each)) << name;
        }
        EXPECT_EQ(queue.pending_bounded(), kept) << name;
        EXPECT_EQ(queue.pending(), kept + 10) << name << ": every plain post still waits";
        EXPECT_EQ(log_lines_with("dropping the oldest waiting events"), before + 1) << name << ": logged once";
        queue.post([&ran] { ran.push_back("end"); });
        iterate_until([&] { return !ran.empty() && ran.back() == "end"; });

        std::vector<std::string> want;
        for (int i = 0; i < 1000; i += 100) want.push_back("plain " + std::to_string(i));
        for (size_t i = 1000 - kept; i < 1000; ++i) want.push_back(std::to_string(i));
        want.push_back("end");
        EXPECT_EQ(ran, want) << name;
        EXPECT_EQ(queue.pending_bounded(), 0u);
        EXPECT_EQ(queue.pending_bounded_bytes(), 0u);
    }
}

TEST_F(UiThreadFixture, BoundedWorkTakesOverTheOlderOneItMakesStale) {
    UiQueue queue(context);
    std::vector<std::string> ran;
    queue.post_bounded(std::make_unique<Recorded>(ran, "a1", 10, 1));
    queue.post_bounded(std::make_unique<Recorded>(ran, "b1", 10, 2));
    queue.post([&ran] { ran.push_back("plain"); });
    queue.post_bounded(std::make_unique<Recorded>(ran, "x", 10));
    queue.post_bounded(std::make_unique<Recorded>(ran, "a2", 10, 1));
    EXPECT_EQ(queue.pending_bounded(), 3u);
    EXPECT_EQ(queue.pending_bounded_bytes(), 30u);
    queue.post([&ran] { ran.push_back("end"); });
    iterate_until([&] { return !ran.empty() && ran.back() == "end"; });
    EXPECT_EQ(ran, (std::vector<std::string>{"b1", "plain", "x", "a2", "end"}));
}

}  // namespace
}  // namespace velmora
