#include "platform/async/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "platform/async/channels.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using IoStrand = asio::strand<asio::io_context::executor_type>;

// Counts finished tasks and the faults they saw; the test thread waits for the last one.
struct Tally {
    explicit Tally(int total) : total(total) {}
    void finish(std::string fault = {}) {
        std::lock_guard lock(mutex);
        if (!fault.empty()) faults.push_back(std::move(fault));
        if (++done == total) all_done.set_value();
    }
    void wait() { all_done.get_future().wait(); }

    const int total;
    std::mutex mutex;
    int done = 0;
    std::vector<std::string> faults;
    std::promise<void> all_done;
};

// True when the calling coroutine sits on a strand and is running inside it right now.
Task<bool> inside_own_strand() {
    auto ex = co_await asio::this_coro::executor;
    const auto* strand = ex.target<IoStrand>();
    co_return strand && strand->running_in_this_thread();
}

// The captures own heap memory (a long string, a shared_ptr) so that state destroyed early or
// twice shows up as a wrong answer, a wrong use count or a sanitizer report. Each job is named
// before its co_await: g++ 12 destroys a capturing lambda built inside a co_await expression twice.
Task<void> blocking_round(Runtime& rt, Tally& tally, std::shared_ptr<int> owner, int i) {
    const std::string text = std::string(200, 'x') + std::to_string(i);
    std::string fault;
    for (int round = 0; round < 20 && fault.empty(); ++round) {
        auto job = [text, owner, round] { return text + ":" + std::to_string(*owner + round); };
        auto got = co_await run_blocking(rt.blocking_pool(), std::move(job));
        if (got != text + ":" + std::to_string(*owner + round)) fault = "wrong answer: " + got;
    }
    auto quiet = [text, owner] { (void)text.size(); };
    co_await run_blocking(rt.blocking_pool(), std::move(quiet));
    try {
        auto failing = [text, owner]() -> int { throw std::runtime_error(text); };
        co_await run_blocking(rt.blocking_pool(), std::move(failing));
        fault = "the exception was lost";
    } catch (const std::runtime_error& e) {
        if (e.what() != text) fault = "the exception changed";
    }
    if (!co_await inside_own_strand()) fault = "resumed off the task's strand";
    tally.finish(std::move(fault));
}

TEST(RunBlocking, CapturedStateLivesUntilTheCallReturnsAndIsFreedOnce) {
    Runtime rt(4, 4);
    constexpr int kTasks = 100;
    auto owner = std::make_shared<int>(7);
    Tally tally(kTasks);
    for (int i = 0; i < kTasks; ++i) rt.spawn(blocking_round(rt, tally, owner, i));
    tally.wait();
    EXPECT_TRUE(tally.faults.empty()) << tally.faults.front();
    rt.shutdown();
    EXPECT_EQ(owner.use_count(), 1) << "every copy the calls took was released exactly once";
}

// Races a sleep against a stop that other threads fire; both sides' completions must come back
// through the task's strand, and the loser must end without touching the winner's state.
Task<void> race_stop(std::shared_ptr<StopSignal> stop, Tally& tally, std::chrono::microseconds nap) {
    std::string fault;
    for (int round = 0; round < 5 && fault.empty(); ++round) {
        auto r = co_await (sleep_for(nap * (round + 1)) || stop->wait());
        if (!co_await inside_own_strand()) fault = "resumed off the task's strand";
        if (r.index() == 1 && !stop->fired()) fault = "the stop won before it fired";
    }
    // Once fired, the stop always wins against a wait far longer than the test.
    if (fault.empty()) {
        co_await stop->wait();
        auto r = co_await (sleep_for(3600s) || stop->wait());
        if (r.index() != 1) fault = "a fired stop lost";
    }
    tally.finish(std::move(fault));
}

TEST(Runtime, SpawnedTasksRaceStopsFiredFromOtherThreadsOnTheirOwnStrands) {
    Runtime rt(4);
    constexpr int kTasks = 200;
    std::vector<std::shared_ptr<StopSignal>> stops;
    for (int i = 0; i < kTasks; ++i) stops.push_back(std::make_shared<StopSignal>(rt.executor()));
    Tally tally(kTasks);
    for (int i = 0; i < kTasks; ++i) rt.spawn(race_stop(stops[i], tally, std::chrono::microseconds(50 * (i % 7))));
    std::vector<std::thread> firers;
    for (int t = 0; t < 4; ++t)
        firers.emplace_back([&, t] {
            for (int i = t; i < kTasks; i += 4) {
                if (i % 3 == 0) std::this_thread::sleep_for(20us);
                stops[i]->fire();
            }
        });
    for (auto& f : firers) f.join();
    tally.wait();
    EXPECT_TRUE(tally.faults.empty()) << tally.faults.front();
}

}  // namespace
}  // namespace velmora
