// Brain events: tagged with the running conversation, delivered in order to the side panel's
// current port only, and handed to the cloud mirror whether or not a panel is attached.
#include "brain/events.hpp"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brain/brain.hpp"
#include "shell/events/event_bus.hpp"
#include "shell/events/ports.hpp"
#include "support/brain_fixture.hpp"

namespace velmora {
namespace {

using testing::BrainFixture;

struct EventsFixture : BrainFixture {
    EventsFixture() { bus_subscribe(state.bus, "sidebar"); }

    void attach_side_panel(const std::string& port_id) {
        port_connect(state.ports, brain.get(), "sidebar", port_id, std::string(kSidePanelPortName));
    }

    // The "port-incoming" payloads the side panel's view has received so far.
    std::vector<Json> side_panel_received() {
        loop.drain();
        std::vector<Json> out;
        for (const auto& e : views.emitted_to("sidebar"))
            if (e.event == "port-incoming") out.push_back(e.payload);
        return out;
    }

    void begin_run(const std::string& conversation) {
        ASSERT_TRUE(try_begin_busy(*brain));
        set_run_identity(*brain, conversation, "build", nullptr);
    }
};

TEST(BrainEventTags, OnlyTaggedTypesWithoutAConversationGetTheRunsOne) {
    const std::optional<std::string> run = "c_run";
    struct Case {
        const char* event;
        std::optional<std::string> run;
        const char* want;
    };
    for (const auto& [in, conv, want] : std::initializer_list<Case>{
             {R"({"type":"assistant_delta","text":"hi"})", run, R"({"type":"assistant_delta","text":"hi","conv":"c_run"})"},
             {R"({"type":"confirm","conv":null})", run, R"({"type":"confirm","conv":"c_run"})"},
             {R"({"type":"tool","conv":"c_other"})", run, R"({"type":"tool","conv":"c_other"})"},
             {R"({"type":"info","text":"x"})", run, R"({"type":"info","text":"x"})"},
             {R"({"type":"title","id":"c1","title":"t"})", run, R"({"type":"title","id":"c1","title":"t"})"},
             {R"({"type":"chats","list":[]})", run, R"({"type":"chats","list":[]})"},
             {R"({"type":"Running"})", run, R"({"type":"Running"})"},
             {R"({"type":"done"})", std::nullopt, R"({"type":"done"})"},
             {R"({"type":7})", run, R"({"type":7})"},
             {R"({"text":"no type"})", run, R"({"text":"no type"})"},
             {R"(["running"])", run, R"(["running"])"},
             {R"("running")", run, R"("running")"},
         }) {
        const Json got = tag_conversation(*parse_json(in), conv);
        EXPECT_EQ(dump_json(got), want) << in;
    }
}

TEST_F(EventsFixture, EventsReachTheCurrentPortInOrderWithSeq) {
    attach_side_panel("a");
    begin_run("c_run");
    for (int i = 0; i < 20; ++i) emit_brain_event(*brain, {{"type", "assistant_delta"}, {"text", std::to_string(i)}});

    const auto got = side_panel_received();
    ASSERT_EQ(got.size(), 20u);
    uint64_t last_seq = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const Json want = {{"portId", "a"},
                           {"message", {{"type", "assistant_delta"}, {"text", std::to_string(i)}, {"conv", "c_run"}}}};
        const uint64_t seq = got[i].value("seq", uint64_t{0});
        Json without_seq = got[i];
        without_seq.erase("seq");
        EXPECT_EQ(dump_json(without_seq), dump_json(want)) << "event " << i;
        EXPECT_GT(seq, last_seq) << "event " << i;
        last_seq = seq;
    }
    end_run(*brain);
}

TEST_F(EventsFixture, AfterThePortIsReplacedTheOldOneReceivesNothing) {
    attach_side_panel("a");
    emit_brain_event(*brain, {{"type", "info"}, {"text", "to a"}});
    attach_side_panel("b");
    emit_brain_event(*brain, {{"type", "info"}, {"text", "to b"}});
    emit_brain_event(*brain, {{"type", "info"}, {"text", "to b again"}});

    const auto got = side_panel_received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["portId"], "a");
    EXPECT_EQ(got[0]["message"]["text"], "to a");
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i]["portId"], "b") << i;
}

TEST_F(EventsFixture, EachThreadsEventsArriveInTheOrderItEmittedThem) {
    attach_side_panel("a");
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> emitters;
    for (int t = 0; t < kThreads; ++t) {
        emitters.emplace_back([&, t] {
            for (int n = 0; n < kEach; ++n)
                emit_brain_event(*brain, {{"type", "assistant_delta"}, {"thread", t}, {"n", n}});
        });
    }
    for (auto& e : emitters) e.join();

    const auto got = side_panel_received();
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
    std::map<int, int> next;
    std::map<int, uint64_t> last_seq;
    for (const auto& payload : got) {
        const int t = payload["message"]["thread"].get<int>();
        EXPECT_EQ(payload["message"]["n"].get<int>(), next[t]++) << "thread " << t;
        const uint64_t seq = payload["seq"].get<uint64_t>();
        EXPECT_GT(seq, last_seq[t]) << "thread " << t;
        last_seq[t] = seq;
    }
}

TEST_F(EventsFixture, WithNoSidePanelAnEventIsLostForThePageButStillMirrored) {
    emit_brain_event(*brain, {{"type", "info"}, {"text", "nobody home"}});
    EXPECT_TRUE(side_panel_received().empty());
    ASSERT_EQ(mirror->events().size(), 1u);
    EXPECT_EQ(mirror->events()[0]["text"], "nobody home");
}

TEST_F(EventsFixture, TheMirrorGetsTheSameTaggedEventAfterThePage) {
    attach_side_panel("a");
    begin_run("c_run");
    emit_brain_event(*brain, {{"type", "thinking_done"}});
    const auto mirrored = mirror->events();
    ASSERT_EQ(mirrored.size(), 1u);
    EXPECT_EQ(dump_json(mirrored[0]), R"({"type":"thinking_done","conv":"c_run"})");
    const auto got = side_panel_received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(dump_json(got[0]["message"]), R"({"type":"thinking_done","conv":"c_run"})");
    end_run(*brain);
}

TEST_F(EventsFixture, ADetachedPortReceivesNothing) {
    attach_side_panel("a");
    port_disconnect(state.ports, brain.get(), "a");
    emit_brain_event(*brain, {{"type", "info"}, {"text", "gone"}});
    EXPECT_TRUE(side_panel_received().empty());
}

TEST_F(EventsFixture, ActivityNoticesCarryLevelAndActionOnlyWhenGiven) {
    emit_activity(*brain, "plain");
    emit_activity(*brain, "with both", "warn", "open_settings");
    const auto events = mirror->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(dump_json(events[0]), R"({"type":"info","text":"plain"})");
    EXPECT_EQ(dump_json(events[1]), R"({"type":"info","text":"with both","level":"warn","action":"open_settings"})");
}

TEST_F(EventsFixture, WithoutARouterAnAttachedPortsMessagesAreDropped) {
    attach_side_panel("a");
    deliver_port_message(state.ports, state.bus, brain.get(), "sidebar", "a", {{"type", "init"}});
    EXPECT_FALSE(brain->port.route("a", {{"type", "init"}})) << "the queue of a port nobody serves is closed";
}

}  // namespace
}  // namespace velmora
