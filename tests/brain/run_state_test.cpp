// The brain's busy flag, stop and pending confirmations: one run at a time, a stop that reaches
// the run and its waiting questions, and a stop with nothing running that leaves no trace.
#include "brain/brain.hpp"

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/brain_fixture.hpp"

namespace velmora {
namespace {

using testing::BrainFixture;

const Json kBusyNotice = {{"type", "info"}, {"text", "Busy — finishing the current task first."}};
const Json kRunningFalse = {{"type", "running"}, {"value", false}};

// A pending question the way the confirmation code records it; the receiver is what its asker
// waits on.
OneShotReceiver<ConfirmAnswer> add_pending(Brain& brain, const std::string& id, const std::string& tool,
                                           const std::string& host,
                                           ConfirmOrigin origin = ConfirmOrigin::site_rules) {
    auto [sender, receiver] = make_oneshot<ConfirmAnswer>(brain.runtime.executor());
    Json request = {{"type", "confirm"}, {"id", id}, {"action", {{"name", tool}}}, {"host", host}};
    auto displaced = brain.confirmations.with([&](PendingConfirmations& c) {
        return c.insert(id, PendingConfirmation{std::move(request), std::move(sender), origin});
    });
    EXPECT_FALSE(displaced.has_value());
    return std::move(receiver);
}

TEST_F(BrainFixture, TwoRunsRacingForTheBusyFlagStartExactlyOne) {
    constexpr int kRounds = 30;
    constexpr int kStarters = 6;
    for (int round = 0; round < kRounds; ++round) {
        mirror->clear();
        std::atomic<int> started{0};
        std::latch go(kStarters);
        std::vector<std::thread> starters;
        for (int i = 0; i < kStarters; ++i) {
            starters.emplace_back([&] {
                go.arrive_and_wait();
                if (try_begin_busy(*brain)) {
                    ++started;
                    set_run_identity(*brain, "c_race", "build", nullptr);
                } else {
                    emit_busy_notice(*brain);
                }
            });
        }
        for (auto& t : starters) t.join();

        ASSERT_EQ(started.load(), 1) << "round " << round;
        const auto notices = mirror->of_type("info");
        ASSERT_EQ(notices.size(), static_cast<size_t>(kStarters - 1)) << "round " << round;
        for (const auto& n : notices) EXPECT_TRUE(json_equal(n, kBusyNotice)) << dump_json(n);
        EXPECT_EQ(run_conversation(*brain), "c_race") << "a refused start must not touch the winner's run";
        end_run(*brain);
        EXPECT_FALSE(agent_is_busy(*brain));
    }
}

TEST_F(BrainFixture, ASecondStartChangesNothingOfTheRunningOne) {
    auto cancel = std::make_shared<StopSignal>(runtime.executor());
    ASSERT_TRUE(try_begin_busy(*brain));
    set_run_identity(*brain, "c_first", "build", cancel);
    EXPECT_FALSE(try_begin_busy(*brain));

    const RunState s = brain->run_state.copy();
    EXPECT_TRUE(s.busy);
    EXPECT_EQ(s.conversation, "c_first");
    EXPECT_EQ(s.agent, "build");
    EXPECT_EQ(s.cancel, cancel);
    EXPECT_FALSE(cancel->fired());
}

TEST_F(BrainFixture, StopDuringARunCancelsItRefusesItsQuestionsAndEndRunReleasesTheFlag) {
    auto cancel = std::make_shared<StopSignal>(runtime.executor());
    ASSERT_TRUE(try_begin_busy(*brain));
    set_run_identity(*brain, "c_run", "build", cancel);
    auto click = add_pending(*brain, "q1", "click", "example.com");
    auto remote = add_pending(*brain, "q2", "run_command", "system", ConfirmOrigin::outside);

    // The run waits on its cancel signal the way a turn's model call or pause does, and ends
    // itself once woken.
    struct Seen {
        bool stop_while_stopping = false;
    };
    auto seen = std::make_shared<Seen>();
    auto run = asio::co_spawn(
        asio::make_strand(runtime.context()),
        [](std::shared_ptr<Brain> b, std::shared_ptr<StopSignal> c, std::shared_ptr<Seen> out) -> Task<void> {
            co_await c->wait();
            out->stop_while_stopping = stop_requested(*b);
            end_run(*b);
        }(brain, cancel, seen),
        asio::use_future);

    request_stop(*brain);
    run.get();

    EXPECT_TRUE(cancel->fired());
    EXPECT_TRUE(seen->stop_while_stopping);
    for (auto* receiver : {&click, &remote}) {
        const auto answer = run_task(receiver->get());
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->approved);
        EXPECT_FALSE(answer->always);
    }
    EXPECT_TRUE(pending_confirmation_list(*brain).empty());

    // The run may end before or after its questions are refused; each kind comes in its order.
    const auto resolved = mirror->of_type("confirm_resolved");
    ASSERT_EQ(resolved.size(), 2u);
    EXPECT_TRUE(json_equal(resolved[0], {{"type", "confirm_resolved"}, {"id", "q1"}, {"approved", false}}));
    EXPECT_TRUE(json_equal(resolved[1], {{"type", "confirm_resolved"}, {"id", "q2"}, {"approved", false}}));
    const auto running = mirror->of_type("running");
    ASSERT_EQ(running.size(), 1u);
    EXPECT_TRUE(json_equal(running[0], kRunningFalse)) << "the run's conversation is cleared before the event";

    EXPECT_FALSE(agent_is_busy(*brain));
    EXPECT_FALSE(stop_requested(*brain));
    EXPECT_EQ(brain->run_state.copy().cancel, nullptr);
}

TEST_F(BrainFixture, AStopWithNothingRunningDoesNotRefuseTheNextQuestion) {
    request_stop(*brain);
    EXPECT_FALSE(stop_requested(*brain)) << "a lingering stop would refuse the next confirmation unasked";
    ASSERT_TRUE(try_begin_busy(*brain));
    EXPECT_FALSE(stop_requested(*brain));
    end_run(*brain);
    EXPECT_FALSE(stop_requested(*brain));
}

TEST_F(BrainFixture, StopStaysSetUntilTheRunEndsOrTheNextBegins) {
    ASSERT_TRUE(try_begin_busy(*brain));
    request_stop(*brain);
    EXPECT_TRUE(stop_requested(*brain));
    end_run(*brain);
    EXPECT_FALSE(stop_requested(*brain));
}

TEST_F(BrainFixture, AStopBeforeTheRunRecordsItsSignalStillCancelsIt) {
    ASSERT_TRUE(try_begin_busy(*brain));
    request_stop(*brain);
    auto cancel = std::make_shared<StopSignal>(runtime.executor());
    set_run_identity(*brain, "c_late", "build", cancel);
    EXPECT_TRUE(cancel->fired());
    end_run(*brain);
}

TEST_F(BrainFixture, EndRunWhileIdleStillAnnouncesWithoutConversation) {
    end_run(*brain);
    const auto events = mirror->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(json_equal(events[0], kRunningFalse));
}

TEST_F(BrainFixture, AnAnswerIsAnnouncedOnceAndReachesItsOwnWaiter) {
    auto first = add_pending(*brain, "a1", "click", "example.com");
    auto second = add_pending(*brain, "a2", "fill", "example.com");

    resolve_confirmation(*brain, "a2", true, false);
    resolve_confirmation(*brain, "a1", false, true);
    resolve_confirmation(*brain, "a1", true, true);  // no longer pending: ignored

    const auto a2 = run_task(second.get());
    ASSERT_TRUE(a2.has_value());
    EXPECT_TRUE(a2->approved);
    EXPECT_FALSE(a2->always);
    const auto a1 = run_task(first.get());
    ASSERT_TRUE(a1.has_value());
    EXPECT_FALSE(a1->approved);
    EXPECT_TRUE(a1->always);

    const auto events = mirror->of_type("confirm_resolved");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(json_equal(events[0], {{"type", "confirm_resolved"}, {"id", "a2"}, {"approved", true}}));
    EXPECT_TRUE(json_equal(events[1], {{"type", "confirm_resolved"}, {"id", "a1"}, {"approved", false}}));
}

TEST_F(BrainFixture, AQuestionAskedAgainUnderItsIdRefusesTheEarlierWaiter) {
    auto earlier = add_pending(*brain, "same", "click", "example.com");
    auto [sender, later] = make_oneshot<ConfirmAnswer>(runtime.executor());
    auto displaced = brain->confirmations.with([&](PendingConfirmations& c) {
        return c.insert("same",
                        PendingConfirmation{Json{{"id", "same"}}, std::move(sender), ConfirmOrigin::site_rules});
    });
    ASSERT_TRUE(displaced.has_value());
    displaced.reset();
    EXPECT_FALSE(run_task(earlier.get()).has_value()) << "the earlier waiter sees no answer, which is a refusal";
    EXPECT_EQ(pending_confirmation_list(*brain).size(), 1u);
}

TEST_F(BrainFixture, TheRouterWaitsUntilTheBrainIsReady) {
    auto waiting = asio::co_spawn(asio::make_strand(runtime.context()), wait_until_ready(brain, std::chrono::milliseconds(1)),
                                  asio::use_future);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    set_brain_ready(*brain);
    waiting.get();
    EXPECT_TRUE(brain_ready(*brain));
}

}  // namespace
}  // namespace velmora
