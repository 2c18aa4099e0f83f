// The device connection's outgoing queue on its own: short messages go at once, replies that may
// be large wait for room in the order they began, room taken before a reply is built counts, and
// closing the queue lets every waiting sender go without its reply.
#include "cloud/cloud_outbox.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "support/run_task.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

constexpr size_t kBound = 10;

class Outbox : public ::testing::Test {
protected:
    std::future<bool> send(std::string text) {
        return asio::co_spawn(asio::make_strand(runtime.context()), outbox.send(std::move(text)), asio::use_future);
    }
    // Until `n` senders wait for room (a sender waits a moment after it was started).
    bool wait_for_waiting(size_t n) {
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            if (outbox.waiting() == n) return true;
            std::this_thread::sleep_for(1ms);
        }
        return outbox.waiting() == n;
    }
    static bool done(std::future<bool>& f) { return f.wait_for(0s) == std::future_status::ready; }
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (auto text = outbox.try_pop()) out.push_back(*text);
        return out;
    }

    Runtime runtime{2};
    CloudOutbox outbox{runtime.executor(), kBound};
};

TEST_F(Outbox, ShortMessagesGoAtOnceAndAReplyWaitsUntilItFits) {
    ASSERT_TRUE(outbox.push(std::string(12, 'a')));  // taken beyond the bound
    auto reply = send("bb");
    ASSERT_TRUE(wait_for_waiting(1));
    EXPECT_TRUE(outbox.push("c")) << "a short message never waits";
    EXPECT_EQ(outbox.size(), 2u);
    EXPECT_FALSE(done(reply));

    EXPECT_EQ(outbox.try_pop(), std::string(12, 'a'));
    EXPECT_TRUE(reply.get()) << "room was made";
    EXPECT_EQ(drain(), (std::vector<std::string>{"c", "bb"}));
    EXPECT_EQ(outbox.bytes(), 0u);
    EXPECT_EQ(outbox.peak_bytes(), 13u);
}

TEST_F(Outbox, WaitingRepliesGoInTheOrderTheyBeganAndOneLargerThanTheBoundGoesAlone) {
    ASSERT_TRUE(outbox.push(std::string(8, 'x')));
    auto large = send(std::string(20, 'y'));
    ASSERT_TRUE(wait_for_waiting(1));
    auto small = send("z");
    ASSERT_TRUE(wait_for_waiting(2)) << "it would fit, but waits behind the one before it";

    EXPECT_EQ(outbox.try_pop(), std::string(8, 'x'));
    EXPECT_TRUE(large.get()) << "alone in the queue, whatever its size";
    ASSERT_TRUE(wait_for_waiting(1));
    EXPECT_FALSE(done(small));
    EXPECT_EQ(outbox.try_pop(), std::string(20, 'y'));
    EXPECT_TRUE(small.get());
    EXPECT_EQ(drain(), std::vector<std::string>{"z"});
    EXPECT_EQ(outbox.peak_bytes(), 20u) << "never two of them at once";
}

TEST_F(Outbox, RoomTakenForAReplyCountsUntilItIsFilledOrGivenBack) {
    struct Case {
        const char* what;
        size_t room;
        std::optional<std::string> filled_with;  // none: given back unused
        bool next_goes;                          // the 5-byte reply waiting behind it
    };
    for (const auto& [what, room, filled_with, next_goes] : std::initializer_list<Case>{
             {"given back unused", 8, std::nullopt, true},
             {"filled with less than it took", 8, std::string("ab"), true},
             {"filled with all it took", 8, std::string(8, 'f'), false},
         }) {
        SCOPED_TRACE(what);
        std::optional<CloudOutbox::Room> taken = testing::run_task(runtime, outbox.reserve(room));
        ASSERT_TRUE(taken);
        EXPECT_EQ(outbox.bytes(), room);
        auto next = send("12345");
        ASSERT_TRUE(wait_for_waiting(1));
        if (filled_with) {
            EXPECT_TRUE(outbox.push(*filled_with, std::move(*taken)));
        } else {
            taken.reset();
        }
        if (next_goes) {
            EXPECT_TRUE(next.get());
        } else {
            EXPECT_EQ(outbox.waiting(), 1u);
            EXPECT_EQ(outbox.try_pop(), filled_with);
            EXPECT_TRUE(next.get());
        }
        drain();
        EXPECT_EQ(outbox.bytes(), 0u);
    }
}

Task<bool> send_until(CloudOutbox& outbox, std::string text, std::shared_ptr<StopSignal> stop) {
    auto sent = outbox.send(std::move(text));
    auto stopped = stop->wait();
    auto first = co_await (std::move(sent) || std::move(stopped));
    co_return first.index() == 0 && std::get<0>(first);
}

TEST_F(Outbox, AWaitGivenUpLeavesItsPlaceToTheOneBehind) {
    ASSERT_TRUE(outbox.push(std::string(8, 'x')));
    auto stop = std::make_shared<StopSignal>(runtime.executor());
    auto given_up = asio::co_spawn(asio::make_strand(runtime.context()), send_until(outbox, std::string(20, 'y'), stop),
                                   asio::use_future);
    ASSERT_TRUE(wait_for_waiting(1));
    auto behind = send("z");
    ASSERT_TRUE(wait_for_waiting(2));
    stop->fire();
    EXPECT_FALSE(given_up.get());
    EXPECT_TRUE(behind.get()) << "it fits beside what is queued once nothing waits ahead of it";
    EXPECT_EQ(drain(), (std::vector<std::string>{std::string(8, 'x'), "z"}));
    EXPECT_EQ(outbox.waiting(), 0u);
}

TEST_F(Outbox, ClosingLetsEveryWaitingSenderGoWithoutItsReply) {
    ASSERT_TRUE(outbox.push(std::string(12, 'a')));
    auto reply = send("bb");
    auto room = asio::co_spawn(asio::make_strand(runtime.context()), outbox.reserve(4), asio::use_future);
    ASSERT_TRUE(wait_for_waiting(2));
    outbox.close();
    EXPECT_FALSE(reply.get());
    EXPECT_FALSE(room.get().has_value());
    EXPECT_FALSE(outbox.push("late"));
    EXPECT_FALSE(testing::run_task(runtime, outbox.send("later")));
    EXPECT_EQ(drain(), std::vector<std::string>{std::string(12, 'a')}) << "what was queued can still be taken";
    EXPECT_EQ(testing::run_task(runtime, outbox.pop()), std::nullopt);
    EXPECT_EQ(outbox.bytes(), 0u);
}

TEST_F(Outbox, TheReaderWaitsForTheNextTextAndEndsWithTheQueue) {
    auto next = asio::co_spawn(asio::make_strand(runtime.context()), outbox.pop(), asio::use_future);
    EXPECT_TRUE(outbox.push("hello"));
    EXPECT_EQ(next.get(), "hello");
    auto last = asio::co_spawn(asio::make_strand(runtime.context()), outbox.pop(), asio::use_future);
    outbox.close();
    EXPECT_EQ(last.get(), std::nullopt);
}

}  // namespace
}  // namespace velmora
