// Questions to the user: their ids, a stop before the question, one announcement of the answer
// per question even when the answer overtakes the question, and an asker that stops waiting.
#include "brain/confirmations.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brain/events.hpp"
#include "cloud/cloud_state.hpp"
#include "support/tool_call_fixture.hpp"

namespace velmora {
namespace {

using testing::ToolCallFixture;

Json click_action() { return Json{{"name", "click"}, {"args", {{"index", 1}}}, {"label", "Buy"}}; }

// The "confirm_resolved" events as "approved" texts, in order.
std::vector<std::string> resolutions(const testing::RecordingMirror& mirror) {
    std::vector<std::string> out;
    for (const auto& e : mirror.of_type("confirm_resolved")) out.push_back(e["approved"].get<bool>() ? "true" : "false");
    return out;
}

TEST(ConfirmationIds, AreRandomVersionFourUuidsInLowerCase) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_uuid();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(to_hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST_F(ToolCallFixture, AStopBeforeTheQuestionRefusesWithoutAsking) {
    ASSERT_TRUE(try_begin_busy(*brain));
    request_stop(*brain);
    const ConfirmAnswer answer =
        run_task(confirm_prompt(brain, click_action(), "shop.example", ConfirmOrigin::site_rules));
    EXPECT_FALSE(answer.approved);
    EXPECT_FALSE(answer.always);
    EXPECT_TRUE(mirror->events().empty());
    EXPECT_TRUE(pending_confirmation_list(*brain).empty());
}

TEST_F(ToolCallFixture, TheQuestionCarriesItsActionAndHostAndTheAnswerComesBackAsGiven) {
    struct Case {
        bool approved;
        bool always;
    };
    for (const auto [approved, always] : std::vector<Case>{{true, false}, {true, true}, {false, true}, {false, false}}) {
        mirror->clear();
        auto waiter = start(confirm_prompt(brain, click_action(), "shop.example", ConfirmOrigin::site_rules));
        const auto pending = wait_for_pending(1);
        ASSERT_EQ(pending.size(), 1u);
        resolve_confirmation(*brain, pending[0].id, approved, always);
        const ConfirmAnswer answer = waiter.get();
        EXPECT_EQ(answer.approved, approved);
        EXPECT_EQ(answer.always, always);

        const auto asked = mirror->of_type("confirm");
        ASSERT_EQ(asked.size(), 1u);
        const Json want = {{"type", "confirm"}, {"id", pending[0].id}, {"action", click_action()}, {"host", "shop.example"}};
        EXPECT_EQ(dump_json(asked[0]), dump_json(want));
        const auto resolved = mirror->of_type("confirm_resolved");
        ASSERT_EQ(resolved.size(), 1u);
        EXPECT_EQ(dump_json(resolved[0]),
                  dump_json(Json{{"type", "confirm_resolved"}, {"id", pending[0].id}, {"approved", approved}}));
    }
}

// A mirror that answers every question the moment it is announced, before its asker looks
// again: the answer overtakes the announcement.
class AnsweringMirror : public CloudMirror {
public:
    explicit AnsweringMirror(std::shared_ptr<testing::RecordingMirror> record) : record_(std::move(record)) {}
    void mirror_brain_event(Json event) override {
        record_->mirror_brain_event(event);
        const auto brain = brain_.lock();
        if (brain && json_string_member(event, "type") == "confirm")
            resolve_confirmation(*brain, event["id"].get<std::string>(), true, false);
    }
    std::weak_ptr<Brain> brain_;

private:
    std::shared_ptr<testing::RecordingMirror> record_;
};

TEST_F(ToolCallFixture, AnAnswerThatOvertakesItsQuestionIsAnnouncedOnceWithTheRealAnswer) {
    auto answering = std::make_shared<AnsweringMirror>(mirror);
    answering->brain_ = brain;
    brain->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& m) { m = answering; });

    const ConfirmAnswer answer =
        run_task(confirm_prompt(brain, click_action(), "shop.example", ConfirmOrigin::site_rules));
    EXPECT_TRUE(answer.approved);
    EXPECT_EQ(event_types(), (std::vector<std::string>{"confirm", "confirm_resolved"}));
    EXPECT_EQ(resolutions(*mirror), std::vector<std::string>{"true"});
    EXPECT_TRUE(pending_confirmation_list(*brain).empty());
    brain->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& m) { m = mirror; });
}

Task<std::optional<ConfirmAnswer>> ask_with_deadline(std::shared_ptr<Brain> brain, std::shared_ptr<StopSignal> deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto question = confirm_prompt(brain, click_action(), "shop.example", ConfirmOrigin::outside);
    auto passed = deadline->wait();
    auto outcome = co_await (std::move(question) || std::move(passed));
    if (outcome.index() == 0) co_return std::get<0>(outcome);
    co_return std::nullopt;
}

TEST_F(ToolCallFixture, AnAskerThatStopsWaitingLeavesNoQuestionBehind) {
    auto deadline = std::make_shared<StopSignal>(runtime.executor());
    auto asker = start(ask_with_deadline(brain, deadline));
    const auto pending = wait_for_pending(1);
    ASSERT_EQ(pending.size(), 1u);
    deadline->fire();
    EXPECT_FALSE(asker.get().has_value());

    EXPECT_TRUE(pending_confirmation_list(*brain).empty());
    EXPECT_EQ(resolutions(*mirror), std::vector<std::string>{"false"}) << "the panel stops showing it";
    resolve_confirmation(*brain, pending[0].id, true, false);  // too late: nobody waits
    EXPECT_EQ(resolutions(*mirror), std::vector<std::string>{"false"});
}

TEST_F(ToolCallFixture, AWalkOverThePendingQuestionsCopiesEachOnceInOrder) {
    auto a = start(confirm_prompt(brain, click_action(), "a.example", ConfirmOrigin::site_rules));
    wait_for_pending(1);
    auto b = start(confirm_prompt(brain, Json{{"name", false}}, "system", ConfirmOrigin::system_gate));
    wait_for_pending(2);
    std::vector<std::string> walked;
    brain->confirmations.with([&](const PendingConfirmations& c) {
        size_t cursor = 0;
        while (auto info = next_pending_confirmation(c, cursor)) walked.push_back(info->tool + "@" + info->site);
    });
    EXPECT_EQ(walked, (std::vector<std::string>{"click@a.example", "@system"}));
    request_stop(*brain);
    EXPECT_FALSE(a.get().approved);
    EXPECT_FALSE(b.get().approved);
}

}  // namespace
}  // namespace velmora
