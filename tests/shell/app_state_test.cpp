// Requests to tab pages waiting for their answers.
#include "shell/app_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace velmora {
namespace {

// What the waiter of a request gets: the answer, or nullopt when the request went away unanswered.
std::optional<Json> answer_of(asio::io_context& io, OneShotReceiver<Json>& rx) {
    bool woke = false;
    std::optional<Json> got;
    asio::co_spawn(io, rx.get(), [&](std::exception_ptr, std::optional<Json> v) {
        woke = true;
        got = std::move(v);
    });
    io.run();
    io.restart();
    EXPECT_TRUE(woke) << "the waiter must not hang";
    return got;
}

TEST(PageRequests, IdsCountUpFromC1) {
    PageRequests requests;
    EXPECT_EQ(requests.next_id(), "c1");
    EXPECT_EQ(requests.next_id(), "c2");
}

TEST(PageRequests, OnlyTheTabARequestWentToMayAnswerIt) {
    asio::io_context io;
    PageRequests requests;
    auto [tx, rx] = make_oneshot<Json>(io.get_executor());
    requests.insert("c1", PendingPageRequest{"tab-2", std::move(tx)});

    EXPECT_FALSE(requests.take_answer("c1", "tab-3").has_value()) << "another tab's answer is ignored";
    EXPECT_FALSE(requests.take_answer("c9", "tab-2").has_value());
    auto pending = requests.take_answer("c1", "tab-2");
    ASSERT_TRUE(pending.has_value());
    pending->reply.send(Json{{"ok", true}});
    EXPECT_EQ(answer_of(io, rx), std::optional<Json>(Json{{"ok", true}}));
    EXPECT_FALSE(requests.take_answer("c1", "tab-2").has_value()) << "answered once";
}

TEST(PageRequests, ARequestReplacedOrRemovedLeavesItsWaiterWithoutAnAnswer) {
    asio::io_context io;
    PageRequests requests;
    auto [old_tx, old_rx] = make_oneshot<Json>(io.get_executor());
    auto [new_tx, new_rx] = make_oneshot<Json>(io.get_executor());
    requests.insert("c1", PendingPageRequest{"tab-0", std::move(old_tx)});
    requests.insert("c1", PendingPageRequest{"tab-1", std::move(new_tx)});
    EXPECT_EQ(answer_of(io, old_rx), std::nullopt);
    requests.remove("c1");
    EXPECT_EQ(answer_of(io, new_rx), std::nullopt);
}

}  // namespace
}  // namespace velmora
