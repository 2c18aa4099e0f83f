#include "platform/async/task_group.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/async/channels.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

Task<void> wait_forever(std::shared_ptr<StopSignal> never, std::atomic<int>& ended) {
    struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
    } count{ended};
    co_await never->wait();
}

Task<void> fail_with(std::string text) {
    co_await sleep_for(1ms);
    throw std::runtime_error(text);
}

Task<void> note_run(std::atomic<bool>& ran) {
    ran = true;
    co_return;
}

TEST(TaskGroup, CancelAllEndsWaitingTasksAndWaitAllSeesThemGone) {
    Runtime runtime(2);
    TaskGroup group(runtime.executor(), "test");
    auto never = std::make_shared<StopSignal>(runtime.executor());
    std::atomic<int> ended{0};
    for (int i = 0; i < 5; ++i) group.spawn("waiter " + std::to_string(i), wait_forever(never, ended));
    EXPECT_FALSE(group.wait_all(50ms)) << "nothing was cancelled yet";
    EXPECT_EQ(group.running(), 5u);
    testing::internal::CaptureStderr();
    group.cancel_all();
    EXPECT_TRUE(group.wait_all(5s));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(ended.load(), 5) << "every frame was destroyed";
    EXPECT_EQ(log.find("failed"), std::string::npos) << "a cancellation is not a failure: " << log;

    // Once cancelled, the group starts nothing new.
    std::atomic<bool> ran{false};
    group.spawn("late", note_run(ran));
    EXPECT_TRUE(group.wait_all(1s));
    runtime.shutdown();
    EXPECT_FALSE(ran.load());
}

TEST(TaskGroup, AFailingTaskIsLoggedWithItsName) {
    Runtime runtime(2);
    TaskGroup group(runtime.executor(), "brain");
    testing::internal::CaptureStderr();
    group.spawn("the store watcher", fail_with("disk gone"));
    EXPECT_TRUE(group.wait_all(5s));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[brain] the store watcher failed: disk gone"), std::string::npos) << log;
}

// A failing step is logged and the next one runs; a cancelled step ends the whole task.
Task<void> three_steps(std::atomic<int>& reached, std::shared_ptr<StopSignal> never) {
    co_await run_step("brain", "first", fail_with("no service"));
    ++reached;
    co_await run_step("brain", "second", [](std::shared_ptr<StopSignal> s) -> Task<void> { co_await s->wait(); }(never));
    ++reached;  // never reached: the step above is cancelled
}

TEST(TaskGroup, RunStepLogsAFailureAndPassesACancellationThrough) {
    Runtime runtime(2);
    TaskGroup group(runtime.executor(), "brain");
    auto never = std::make_shared<StopSignal>(runtime.executor());
    std::atomic<int> reached{0};
    testing::internal::CaptureStderr();
    group.spawn("start-up", three_steps(reached, never));
    for (int i = 0; i < 500 && reached.load() == 0; ++i) std::this_thread::sleep_for(2ms);
    group.cancel_all();
    EXPECT_TRUE(group.wait_all(5s));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reached.load(), 1);
    EXPECT_NE(log.find("[brain] first failed: no service"), std::string::npos) << log;
    EXPECT_EQ(log.find("second"), std::string::npos) << log;
    EXPECT_EQ(log.find("start-up failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace velmora
