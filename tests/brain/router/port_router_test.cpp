// The side panel's router: what a freshly opened panel is told, the messages a busy brain drops
// or refuses, the stop that refuses every open question, the long-task offer and its messages,
// and messages that arrive before the brain is ready.
#include "brain/router/port_router.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "brain/brain.hpp"
#include "brain/confirmations.hpp"
#include "brain/longtask/longtask_records.hpp"
#include "cloud/cloud_state.hpp"
#include "platform/net/http_client.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_provider.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using Types = std::vector<std::string>;

Json text_chunk(const char* text) { return {{"choices", Json::array({{{"delta", {{"content", text}}}}})}}; }

struct LongTaskCall {
    std::string conversation;
    std::optional<std::string> goal;  // none: resume the stored task
};

class PortRouter : public testing::BrainFixture {
protected:
    PortRouter() {
        router_brain->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& m) { m = mirror; });
        write_local({{"conversations", Json::array({{{"id", "c_one"}, {"title", "First"}}})},
                     {"activeConversationId", "c_one"},
                     {"settings",
                      {{"provider", "custom"},
                       {"custom", {{"baseUrl", fake.url("/v1/")}, {"apiKey", "k"}}},
                       {"models", {{"custom", "test/model"}}}}}});
        set_brain_ready(*router_brain);
    }

    ~PortRouter() override {
        router_brain->tasks.cancel_all();
        router_brain->tasks.wait_all(5s);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (router_brain.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }

    BrainServices router_services() {
        BrainServices s = services();
        s.run_long_task = [this](std::shared_ptr<Brain>, std::string conversation, std::optional<LongTaskRequest> task) {
            std::lock_guard lock(mutex_);
            long_tasks_.push_back({std::move(conversation), task ? std::optional(task->goal) : std::nullopt});
        };
        s.remember_page = [](std::shared_ptr<Brain>) -> Task<std::string> { co_return "Saved 2 snippets."; };
        return s;
    }

    void send(Json message) { run_task(handle_port_message(router_brain, std::move(message))); }

    std::vector<LongTaskCall> long_tasks() {
        std::lock_guard lock(mutex_);
        return long_tasks_;
    }

    Types event_types() const {
        Types out;
        for (const Json& e : mirror->events()) out.push_back(json_string_member(e, "type").value_or("?"));
        return out;
    }

    template <class T>
    std::future<T> start(Task<T> task) {
        return asio::co_spawn(asio::make_strand(runtime.executor()), std::move(task), asio::use_future);
    }

    bool wait_for(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    void store_long_task(const std::string& conv, LongTaskStatus status) {
        LongTaskState state;
        state.goal = "Sort the archive";
        state.status = status;
        if (status == LongTaskStatus::paused) state.pause_reason = "stopped";
        state.spent_euro = 0.25;
        save_long_task(*store, conv, state);
    }

    testing::FakeProvider fake;
    std::mutex mutex_;
    std::vector<LongTaskCall> long_tasks_;
    std::shared_ptr<Brain> router_brain =
        std::make_shared<Brain>(state, runtime, router_services(), HttpClient::create().value());
};

Json click_action() { return Json{{"name", "click"}, {"args", {{"index", 1}}}, {"label", "Buy"}}; }

TEST_F(PortRouter, InitTellsAFreshPanelTheWholeStateInOrder) {
    // A question already out and a call that rang 10 seconds ago.
    ASSERT_TRUE(try_begin_busy(*router_brain));
    auto asker = start(confirm_prompt(router_brain, click_action(), "shop.example", ConfirmOrigin::site_rules));
    // Out, not only asked: a question still being announced is left to its asker.
    ASSERT_TRUE(wait_for([&] {
        return router_brain->confirmations.with([](const PendingConfirmations& c) { return c.announced_requests().size(); }) == 1;
    }));
    const Json ring{{"type", "call_ring"}, {"from", "Ada"}};
    router_brain->cloud->last_call_notice.with(
        [&](std::optional<CallNotice>& slot) { slot = CallNotice{ring, std::chrono::steady_clock::now() - 10s}; });
    store->store_write_area("session", {{"pendingPrompt", "Summarise this page"}});
    store_long_task("c_one", LongTaskStatus::paused);
    mirror->clear();

    send({{"type", "init"}});
    EXPECT_EQ(event_types(), (Types{"hello", "chats", "history", "agents", "mcp_tools", "confirm", "screen_share",
                                    "call_ring", "longtask"}));
    const auto events = mirror->events();
    EXPECT_EQ(dump_json(events[0]), R"({"type":"hello","running":true})");
    EXPECT_EQ(events[5]["action"], click_action());
    EXPECT_EQ(dump_json(events[6]), R"({"type":"screen_share","session":null})");
    EXPECT_EQ(events[7], ring);
    EXPECT_EQ(dump_json(events[8]),
              R"({"type":"longtask","phase":"state","conv":"c_one","status":"paused","reason":"stopped",)"
              R"("goal":"Sort the archive","rounds":0,"verifiedCount":0,"spentEuro":0.25})");
    // While a run is busy the page's prompt waits for a later panel.
    EXPECT_EQ(store->store_get_items("session", Json("pendingPrompt")), (Json{{"pendingPrompt", "Summarise this page"}}));

    request_stop(*router_brain);
    EXPECT_FALSE(asker.get().approved);
    end_run(*router_brain);
}

TEST_F(PortRouter, InitRunsThePagesPromptOnceWhenIdle) {
    fake.reply(FakeReply::sse_data({text_chunk("Here is the summary.")}));
    store->store_write_area("session", {{"pendingPrompt", "Summarise this page"}});
    send({{"type", "init"}});
    EXPECT_EQ(store->store_get_items("session", Json("pendingPrompt")), Json::object());
    ASSERT_TRUE(wait_for([&] { return !mirror->of_type("turn_done").empty(); }));
    const auto history = mirror->of_type("history");
    ASSERT_GE(history.size(), 2u) << "the turn announces the conversation it stored the prompt in";
    EXPECT_EQ(history.back()["messages"].at(0)["text"], "Summarise this page");
    EXPECT_EQ(fake.request_count(), 1u);

    // Not a text, but truthy: the key goes all the same.
    store->store_write_area("session", {{"pendingPrompt", Json{{"not", "text"}}}});
    send({{"type", "init"}});
    EXPECT_EQ(store->store_get_items("session", Json("pendingPrompt")), Json::object());
}

TEST_F(PortRouter, StopRefusesEveryOpenQuestionAndLeavesNoneBehind) {
    ASSERT_TRUE(try_begin_busy(*router_brain));
    std::vector<std::future<ConfirmAnswer>> askers;
    for (const char* host : {"a.example", "b.example", "c.example"})
        askers.push_back(start(confirm_prompt(router_brain, click_action(), host, ConfirmOrigin::site_rules)));
    ASSERT_TRUE(wait_for([&] { return pending_confirmation_list(*router_brain).size() == 3; }));
    mirror->clear();

    send({{"type", "stop"}});
    const auto resolved = mirror->of_type("confirm_resolved");
    ASSERT_EQ(resolved.size(), 3u);
    for (const Json& e : resolved) EXPECT_EQ(e["approved"], false);
    for (auto& asker : askers) {
        const ConfirmAnswer answer = asker.get();
        EXPECT_FALSE(answer.approved);
        EXPECT_FALSE(answer.always);
    }
    EXPECT_TRUE(pending_confirmation_list(*router_brain).empty());
    EXPECT_TRUE(stop_requested(*router_brain));
    EXPECT_TRUE(agent_is_busy(*router_brain)) << "the run ends itself";
    end_run(*router_brain);
}

TEST_F(PortRouter, ABusyBrainDropsAChatSilentlyAndRefusesWorkWithTheNotice) {
    ASSERT_TRUE(try_begin_busy(*router_brain));
    mirror->clear();
    send({{"type", "chat"}, {"text", "keep going until it's done"}});
    EXPECT_EQ(event_types(), Types{});
    EXPECT_EQ(store->store_get("longtaskOffer:c_one"), Json()) << "no offer either";

    for (const char* type : {"remember_page", "longtask_start", "longtask_resume", "run_workflow", "run_workflow_graph",
                             "run_workflow_node", "wf_chat"}) {
        mirror->clear();
        send({{"type", type}, {"goal", "x"}});
        EXPECT_EQ(dump_json(mirror->events()), R"([{"type":"info","text":"Busy — finishing the current task first."}])")
            << type;
    }
    EXPECT_TRUE(long_tasks().empty());
    end_run(*router_brain);
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(PortRouter, AChatStartsATurnWithItsPicturesWhenTheyAreAList) {
    fake.reply(FakeReply::sse_data({text_chunk("A cat.")}));
    fake.reply(FakeReply::sse_data({text_chunk("Hello.")}));
    const Json png{{"mediaType", "image/png"}, {"data", "iVBORw0KGgo="}};
    send({{"type", "chat"}, {"text", "What is this?"}, {"images", Json::array({png})}});
    ASSERT_TRUE(wait_for([&] { return mirror->of_type("turn_done").size() == 1 && !agent_is_busy(*router_brain); }));
    send({{"type", "chat"}, {"text", "And now?"}, {"images", png}});
    ASSERT_TRUE(wait_for([&] { return mirror->of_type("turn_done").size() == 2 && !agent_is_busy(*router_brain); }));
    const Json stored = store->store_get("conv:c_one");
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0]["images"].size(), 1u);
    EXPECT_FALSE(stored[2].contains("images")) << "pictures given as an object are not pictures";
    EXPECT_EQ(stored[3]["text"], "Hello.");
}

TEST(LongTaskPhrases, AreFoundInAnyCase) {
    struct Case {
        const char* text;
        bool want;
    };
    for (auto [text, want] : std::initializer_list<Case>{{"Make this a LONG TASK please", true},
                                                         {"Don't stop until every file is renamed", true},
                                                         {"KEEP WORKING UNTIL the tests pass", true},
                                                         {"Work on this overnight", true},
                                                         {"until it is completely done", true},
                                                         {"however many steps it takes", true},
                                                         {"don’t stop until", false},  // a typographic apostrophe
                                                         {"a long, hard task", false},
                                                         {"", false}})
        EXPECT_EQ(mentions_long_task(text), want) << text;
}

TEST_F(PortRouter, ALongTaskPhraseStoresAnOfferUnlessOneRunsOrTheUserTurnedOffersOff) {
    const std::string long_text = "Keep going until done. " + std::string(500, 'x');
    struct Case {
        const char* name;
        Json long_task_auto;  // null: not stored
        std::optional<LongTaskStatus> task;
        bool offered;
    };
    for (const auto& c : std::vector<Case>{{"no setting", Json(), std::nullopt, true},
                                          {"off", false, std::nullopt, false},
                                          {"paused task", true, LongTaskStatus::paused, false},
                                          {"running task", Json(), LongTaskStatus::running, false},
                                          {"done task", Json(), LongTaskStatus::done, true},
                                          {"cancelled task", Json(), LongTaskStatus::cancelled, true}}) {
        fake.reply(FakeReply::sse_data({text_chunk("On it.")}));
        Json settings = store->store_get("settings");
        settings.erase("longTaskAuto");
        if (!c.long_task_auto.is_null()) settings["longTaskAuto"] = c.long_task_auto;
        write_local({{"settings", settings}});
        store->store_remove_items("local", {"longtaskOffer:c_one", "longtask:c_one"});
        if (c.task) store_long_task("c_one", *c.task);
        mirror->clear();

        send({{"type", "chat"}, {"text", long_text}});
        ASSERT_TRUE(wait_for([&] { return !mirror->of_type("turn_done").empty() && !agent_is_busy(*router_brain); }))
            << c.name << ": the turn starts in every case";
        const auto offers = mirror->of_type("longtask_offer");
        const Json stored = store->store_get("longtaskOffer:c_one");
        if (!c.offered) {
            EXPECT_TRUE(offers.empty()) << c.name;
            EXPECT_EQ(stored, Json()) << c.name;
            continue;
        }
        ASSERT_EQ(offers.size(), 1u) << c.name;
        EXPECT_EQ(dump_json(stored), dump_json(Json{{"goal", long_text}, {"reason", "user_phrase"}})) << c.name;
        const Json& offer = offers[0];
        EXPECT_EQ(offer["reason"], "user_phrase");
        EXPECT_EQ(offer["goal"], long_text.substr(0, 400) + "…") << c.name;
        EXPECT_EQ(offer["conv"], "c_one");
        EXPECT_EQ(event_types().front(), "longtask_offer") << "the offer goes out before the turn";
    }
}

TEST_F(PortRouter, LongTaskStartTakesTheOffersGoalOrTheMessagesAndNeedsOne) {
    write_local({{"longtaskOffer:c_one", {{"goal", "   "}, {"reason", "user_phrase"}}}});
    send({{"type", "longtask_start"}, {"goal", "  Rename every photo  "}});
    ASSERT_EQ(long_tasks().size(), 1u);
    EXPECT_EQ(long_tasks()[0].conversation, "c_one") << "the active conversation when none is named";
    EXPECT_EQ(long_tasks()[0].goal, "Rename every photo");
    EXPECT_EQ(store->store_get("longtaskOffer:c_one"), Json());

    write_local({{"longtaskOffer:c_two", {{"goal", " Sort mail "}, {"reason", "user_phrase"}}}});
    send({{"type", "longtask_start"}, {"conv", "c_two"}, {"goal", "ignored"}});
    ASSERT_EQ(long_tasks().size(), 2u);
    EXPECT_EQ(long_tasks()[1].conversation, "c_two");
    EXPECT_EQ(long_tasks()[1].goal, "Sort mail");

    write_local({{"longtaskOffer:c_three", {{"goal", 5}}}});
    mirror->clear();
    send({{"type", "longtask_start"}, {"conv", "c_three"}, {"goal", "  "}});
    EXPECT_EQ(dump_json(mirror->events()), R"([{"type":"info","level":"notice","text":"A long task needs a goal."}])");
    EXPECT_EQ(long_tasks().size(), 2u);
    EXPECT_NE(store->store_get("longtaskOffer:c_three"), Json()) << "the offer stays";

    send({{"type", "longtask_resume"}});
    ASSERT_EQ(long_tasks().size(), 3u);
    EXPECT_EQ(long_tasks()[2].conversation, "c_one");
    EXPECT_EQ(long_tasks()[2].goal, std::nullopt);
}

TEST_F(PortRouter, AnOfferNotTakenUpComesBackWithThePanelUnlessItsTaskIsUnderWay) {
    // A Start refused while busy leaves the offer stored; a reloaded panel shows it again.
    const std::string goal = "Keep going until every photo is renamed. " + std::string(500, 'x');
    write_local({{"longtaskOffer:c_one", {{"goal", goal}, {"reason", "user_phrase"}}}});
    ASSERT_TRUE(try_begin_busy(*router_brain));
    send({{"type", "longtask_start"}, {"conv", "c_one"}});
    end_run(*router_brain);
    EXPECT_TRUE(long_tasks().empty());
    EXPECT_NE(store->store_get("longtaskOffer:c_one"), Json()) << "a refused start keeps the offer";

    struct Case {
        const char* name;
        std::optional<LongTaskStatus> task;
        bool offered;
    };
    for (const auto& c : std::vector<Case>{{"no task", std::nullopt, true},
                                          {"done task", LongTaskStatus::done, true},
                                          {"paused task", LongTaskStatus::paused, false},
                                          {"running task", LongTaskStatus::running, false}}) {
        store->store_remove_items("local", {"longtask:c_one"});
        if (c.task) store_long_task("c_one", *c.task);
        mirror->clear();
        send({{"type", "init"}});
        const auto offers = mirror->of_type("longtask_offer");
        if (!c.offered) {
            EXPECT_TRUE(offers.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(offers.size(), 1u) << c.name;
        EXPECT_EQ(offers[0]["conv"], "c_one");
        EXPECT_EQ(offers[0]["goal"], goal.substr(0, 400) + "…") << c.name;
    }
}

TEST_F(PortRouter, DismissCancelsOnlyAPausedTaskOfTheConversationNamed) {
    store_long_task("c_one", LongTaskStatus::paused);
    store_long_task("c_run", LongTaskStatus::running);
    write_local({{"longtaskOffer:c_one", {{"goal", "g"}, {"reason", "user_phrase"}}}});

    send({{"type", "longtask_dismiss"}});
    EXPECT_EQ(load_long_task(*store, "c_one")->status, LongTaskStatus::paused) << "no conv is the id \"\"";
    EXPECT_NE(store->store_get("longtaskOffer:c_one"), Json());

    mirror->clear();
    send({{"type", "longtask_dismiss"}, {"conv", "c_one"}});
    EXPECT_EQ(store->store_get("longtaskOffer:c_one"), Json());
    const auto task = load_long_task(*store, "c_one");
    EXPECT_EQ(task->status, LongTaskStatus::cancelled);
    EXPECT_GT(task->updated_ms, 0u);
    const auto states = mirror->of_type("longtask");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["status"], "cancelled");
    EXPECT_EQ(store->store_get("longtaskIndex"), Json::array({"c_run"})) << "a cancelled task leaves the index";

    send({{"type", "longtask_dismiss"}, {"conv", "c_run"}});
    EXPECT_EQ(load_long_task(*store, "c_run")->status, LongTaskStatus::running);
}

TEST_F(PortRouter, ConfirmResponseReadsItsFlagsTheWayThePageMeansThem) {
    struct Case {
        Json approved;
        Json always;
        bool want_approved;
        bool want_always;
    };
    ASSERT_TRUE(try_begin_busy(*router_brain));
    for (const auto& c : std::vector<Case>{{true, Json(), true, false},
                                          {"yes", 1, true, true},
                                          {0, "", false, false},
                                          {Json::array(), Json::object(), true, true},
                                          {Json(), false, false, false}}) {
        auto asker = start(confirm_prompt(router_brain, click_action(), "shop.example", ConfirmOrigin::site_rules));
        ASSERT_TRUE(wait_for([&] { return pending_confirmation_list(*router_brain).size() == 1; }));
        const std::string id = pending_confirmation_list(*router_brain)[0].id;
        Json message{{"type", "confirm_response"}, {"id", id}, {"approved", c.approved}};
        if (!c.always.is_null()) message["always"] = c.always;
        send(message);
        const ConfirmAnswer answer = asker.get();
        EXPECT_EQ(answer.approved, c.want_approved) << dump_json(message);
        EXPECT_EQ(answer.always, c.want_always) << dump_json(message);
    }
    end_run(*router_brain);
}

TEST_F(PortRouter, SetAgentStoresTheChosenProfileOrBuild) {
    struct Case {
        Json name;
        const char* want;
    };
    for (const auto& c : std::vector<Case>{{"plan", "plan"}, {"no such agent", "build"}, {Json(), "build"}, {7, "build"}}) {
        mirror->clear();
        send({{"type", "set_agent"}, {"name", c.name}});
        EXPECT_EQ(store->store_get("activeAgent"), c.want) << dump_json(c.name);
        EXPECT_EQ(event_types(), Types{"agents"});
    }
}

TEST_F(PortRouter, RememberPageReportsWhatTheSaveSaid) {
    send({{"type", "remember_page"}});
    ASSERT_TRUE(wait_for([&] { return !mirror->of_type("info").empty(); }));
    EXPECT_EQ(dump_json(mirror->of_type("info")[0]), R"({"type":"info","level":"notice","text":"Saved 2 snippets."})");
}

TEST_F(PortRouter, MalformedAndUnknownMessagesAreIgnored) {
    for (const Json& m : std::vector<Json>{Json("init"), Json::array({"init"}), Json{{"text", "hi"}},
                                          Json{{"type", 3}}, Json{{"type", "INIT"}}, Json{{"type", "reboot"}}})
        send(m);
    EXPECT_EQ(event_types(), Types{});
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(PortRouter, MessagesQueuedBeforeStartUpAreHandledInOrderOnceReady) {
    auto brain = std::make_shared<Brain>(state, runtime, router_services(), HttpClient::create().value());
    brain->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& m) { m = mirror; });
    auto queue = std::make_shared<PortQueue>(runtime.executor());
    queue->push(Json{{"type", "set_agent"}, {"name", "plan"}});
    queue->push(Json{{"type", "new_chat"}});
    queue->push(Json{{"type", "init"}});
    mirror->clear();
    auto router = start(run_port_router(brain, queue));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(event_types(), Types{}) << "nothing is answered before start-up is done";

    set_brain_ready(*brain);
    ASSERT_TRUE(wait_for([&] { return !mirror->of_type("screen_share").empty(); }));
    const Types types = event_types();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], "agents");
    EXPECT_EQ(types[1], "chats") << "the new chat";
    EXPECT_EQ(std::count(types.begin(), types.end(), "hello"), 1);
    EXPECT_EQ(store->store_get("activeAgent"), "plan");

    queue->close();
    EXPECT_EQ(router.wait_for(5s), std::future_status::ready) << "the router ends once its queue is closed and empty";
}

}  // namespace
}  // namespace velmora
