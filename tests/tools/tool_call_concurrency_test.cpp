// Tool calls and their questions from several tasks at once: each answer reaches its own waiter,
// a second answer is ignored, a stop answers everyone once, and two "always" answers at the same
// moment both stay in "sitePermissions". Also built on its own for the ThreadSanitizer build.
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "brain/confirmations.hpp"
#include "support/tool_call_fixture.hpp"
#include "tools/tool_runner.hpp"

namespace velmora {
namespace {

using testing::ToolCallFixture;

Task<ConfirmAnswer> ask(std::shared_ptr<Brain> brain, std::string host) {
    auto question = confirm_prompt(brain, Json{{"name", "click"}, {"args", Json::object()}, {"label", ""}},
                                   std::move(host), ConfirmOrigin::site_rules);
    co_return co_await std::move(question);
}

std::string pending_id_for(const std::vector<PendingConfirmationInfo>& pending, const std::string& site) {
    for (const auto& p : pending)
        if (p.site == site) return p.id;
    ADD_FAILURE() << "no question for " << site;
    return "";
}

TEST_F(ToolCallFixture, TwoQuestionsAnsweredInReverseOrderEachReachTheirOwnWaiter) {
    auto first = start(ask(brain, "first.example"));
    wait_for_pending(1);
    auto second = start(ask(brain, "second.example"));
    const auto pending = wait_for_pending(2);

    resolve_confirmation(*brain, pending_id_for(pending, "second.example"), true, true);
    resolve_confirmation(*brain, pending_id_for(pending, "first.example"), false, true);
    const ConfirmAnswer b = second.get();
    const ConfirmAnswer a = first.get();
    EXPECT_TRUE(b.approved && b.always);
    EXPECT_TRUE(!a.approved && a.always);

    // A second answer to the same id is ignored, without an event.
    const size_t events = mirror->events().size();
    resolve_confirmation(*brain, pending_id_for(pending, "first.example"), true, false);
    EXPECT_EQ(mirror->events().size(), events);
    EXPECT_EQ(mirror->of_type("confirm_resolved").size(), 2u);
}

TEST_F(ToolCallFixture, AnswersFromManyThreadsAtOnceReachTheirOwnWaiters) {
    constexpr int kQuestions = 8;
    std::vector<std::future<ConfirmAnswer>> waiters;
    for (int i = 0; i < kQuestions; ++i) waiters.push_back(start(ask(brain, "h" + std::to_string(i))));
    const auto pending = wait_for_pending(kQuestions);

    std::latch go(kQuestions);
    std::vector<std::thread> answerers;
    for (int i = 0; i < kQuestions; ++i) {
        answerers.emplace_back([&, i] {
            const std::string id = pending_id_for(pending, "h" + std::to_string(i));
            go.arrive_and_wait();
            resolve_confirmation(*brain, id, i % 2 == 0, false);  // and a second answer, ignored
            resolve_confirmation(*brain, id, i % 2 != 0, true);
        });
    }
    for (auto& t : answerers) t.join();
    for (int i = 0; i < kQuestions; ++i) {
        const ConfirmAnswer answer = waiters[i].get();
        EXPECT_EQ(answer.approved, i % 2 == 0) << i;
        EXPECT_FALSE(answer.always) << i;
    }
    EXPECT_EQ(mirror->of_type("confirm_resolved").size(), static_cast<size_t>(kQuestions));
}

TEST_F(ToolCallFixture, AStopWhileWaitingRefusesWithOneResolution) {
    ASSERT_TRUE(try_begin_busy(*brain));
    auto waiter = start(ask(brain, "shop.example"));
    const auto pending = wait_for_pending(1);
    request_stop(*brain);
    const ConfirmAnswer answer = waiter.get();
    EXPECT_FALSE(answer.approved);
    EXPECT_FALSE(answer.always);
    const auto resolved = mirror->of_type("confirm_resolved");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(dump_json(resolved[0]),
              dump_json(Json{{"type", "confirm_resolved"}, {"id", pending[0].id}, {"approved", false}}));
    end_run(*brain);
}

TEST_F(ToolCallFixture, TwoApproveAlwaysAnswersAtOnceKeepBothSites) {
    add_tool("navigate");
    constexpr int kRounds = 25;
    for (int round = 0; round < kRounds; ++round) {
        write_local({{"settings", {{"permissionMode", "ask"}}}, {"sitePermissions", {{"old.example", "blocked"}}}});
        auto a = start(run_tool_call(brain, testing::tool_call("a", "navigate", Json{{"url", "https://a.example/"}}), std::nullopt,
                                     RuleAgent::no_agent(), false));
        auto b = start(run_tool_call(brain, testing::tool_call("b", "navigate", Json{{"url", "https://b.example/"}}), std::nullopt,
                                     RuleAgent::no_agent(), false));
        const auto pending = wait_for_pending(2);
        ASSERT_EQ(pending.size(), 2u);
        std::latch go(2);
        std::thread ta([&] {
            go.arrive_and_wait();
            resolve_confirmation(*brain, pending[0].id, true, true);
        });
        std::thread tb([&] {
            go.arrive_and_wait();
            resolve_confirmation(*brain, pending[1].id, true, true);
        });
        ta.join();
        tb.join();
        EXPECT_EQ(a.get().text, "done");
        EXPECT_EQ(b.get().text, "done");
        const Json sites = store->store_get("sitePermissions");
        ASSERT_TRUE(sites.is_object()) << round;
        EXPECT_EQ(sites.size(), 3u) << "round " << round << ": " << dump_json(sites);
        EXPECT_EQ(json_string_member(sites, "a.example"), "auto") << round;
        EXPECT_EQ(json_string_member(sites, "b.example"), "auto") << round;
        EXPECT_EQ(json_string_member(sites, "old.example"), "blocked") << round;
    }
}

}  // namespace
}  // namespace velmora
