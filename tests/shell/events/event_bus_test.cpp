// Events to the pages: numbering, queueing until subscribe, and who may receive them.
#include "shell/events/event_bus.hpp"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_view_host.hpp"
#include "support/ui_loop.hpp"

namespace velmora {
namespace {

using testing::EmittedEvent;
using testing::FakeViewHost;
using testing::UiLoop;

struct BusFixture : ::testing::Test {
    BusFixture() {
        views.add_standard_views();
        views.set_ui_thread(std::this_thread::get_id());
    }
    UiLoop loop;
    FakeViewHost views;
    EventBus bus{loop.ui(), views};
};

std::vector<std::string> names_of(const std::vector<EmittedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event);
    return out;
}

TEST_F(BusFixture, ObjectPayloadsAreNumberedFromOneAndOtherPayloadsTakeNoNumber) {
    EXPECT_EQ(dump_json(stamp_event_seq(bus, Json{{"a", 1}})), R"({"a":1,"seq":1})");
    EXPECT_EQ(dump_json(stamp_event_seq(bus, Json("dark"))), R"("dark")");
    EXPECT_EQ(dump_json(stamp_event_seq(bus, Json::array({1}))), "[1]");
    // An existing member keeps its place and takes the new number.
    EXPECT_EQ(dump_json(stamp_event_seq(bus, Json{{"seq", 99}, {"b", 2}})), R"({"seq":2,"b":2})");
}

TEST_F(BusFixture, EventsPublishedBeforeSubscribeArriveAfterItInOrderOnce) {
    for (const char* name : {"first", "second", "third"}) bus_publish(bus, "sidebar", name, Json::object());
    loop.drain();
    EXPECT_TRUE(views.emitted_to("sidebar").empty());

    bus_subscribe(bus, "sidebar");
    loop.drain();
    const auto got = views.emitted_to("sidebar");
    ASSERT_EQ(names_of(got), (std::vector<std::string>{"first", "second", "third"}));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].payload["seq"], i + 1) << "numbered when published";

    bus_subscribe(bus, "sidebar");  // a second subscribe finds nothing queued
    bus_publish(bus, "sidebar", "fourth", Json::object());
    loop.drain();
    EXPECT_EQ(names_of(views.emitted_to("sidebar")), (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

TEST_F(BusFixture, PublishedEventsReachOnlyTheirOwnView) {
    bus_subscribe(bus, "main");
    bus_subscribe(bus, "sidebar");
    bus_publish(bus, "main", "tabs-state", Json::object());
    loop.drain();
    EXPECT_EQ(views.emitted_to("main").size(), 1u);
    EXPECT_TRUE(views.emitted_to("sidebar").empty());
}

TEST_F(BusFixture, BroadcastsReachTheTrustedViewsAndNeverATab) {
    emit_json(bus, "storage-changed", Json{{"area", "local"}, {"changes", Json::object()}});
    emit_direct_all(bus, "local-llm", Json{{"status", "idle"}});
    loop.drain();
    std::set<std::string> reached;
    for (const auto& e : views.emitted()) reached.insert(e.view);
    EXPECT_EQ(reached, (std::set<std::string>{"main", "sidebar", "options"}));
    EXPECT_EQ(views.emitted_to("main").front().payload["seq"], 1u);
    EXPECT_FALSE(views.emitted_to("main").back().payload.contains("seq")) << "direct events are not numbered";
}

TEST_F(BusFixture, TabViewsNeverReceiveEventsEvenWhenTheySubscribe) {
    views.set_url("tab-0", "https://example.com/");
    bus_subscribe(bus, "tab-0");
    for (const char* name : {"storage-changed", "port-incoming", "tab-updated"}) {
        bus_publish(bus, "tab-0", name, Json{{"apiKey", "sk-secret"}});
        emit_direct(bus, "tab-0", name, Json{{"apiKey", "sk-secret"}});
    }
    emit_json(bus, "storage-changed", Json{{"apiKey", "sk-secret"}});
    bus_publish(bus, "oauth", "storage-changed", Json::object());
    loop.drain();
    for (const auto& e : views.emitted()) EXPECT_FALSE(e.view.starts_with("tab-")) << e.view << " got " << e.event;
}

TEST_F(BusFixture, ATrustedViewShowingAWebPageReceivesNothing) {
    views.set_url("sidebar", "https://attacker.example/");
    bus_subscribe(bus, "sidebar");
    bus_publish(bus, "sidebar", "port-incoming", Json::object());
    emit_json(bus, "storage-changed", Json::object());
    loop.drain();
    EXPECT_TRUE(views.emitted_to("sidebar").empty());
    EXPECT_EQ(views.emitted_to("main").size(), 1u);
}

// Many threads publish to one view while it subscribes: every event arrives exactly once, and
// each thread's events arrive in the order it published them, across the subscribe.
TEST_F(BusFixture, ConcurrentPublishersLoseAndDuplicateNothingAcrossSubscribe) {
    constexpr int kThreads = 8;
    constexpr int kEach = 1500;
    std::atomic<int> published{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) {
                bus_publish(bus, "sidebar", "port-incoming", Json{{"t", t}, {"i", i}});
                ++published;
            }
        });
    }
    go = true;
    // Subscribe while the publishers are in full flow, and keep the UI thread delivering meanwhile.
    while (published < kThreads * kEach / 3) loop.drain();
    bus_subscribe(bus, "sidebar");
    while (published < kThreads * kEach) loop.drain();
    for (auto& th : threads) th.join();
    loop.drain();

    const auto got = views.emitted_to("sidebar");
    ASSERT_EQ(got.size(), size_t{kThreads * kEach});
    std::vector<int> next(kThreads, 0);
    std::set<uint64_t> seqs;
    for (const auto& e : got) {
        const int t = e.payload["t"].get<int>();
        EXPECT_EQ(e.payload["i"].get<int>(), next[t]) << "thread " << t;
        next[t] = e.payload["i"].get<int>() + 1;
        seqs.insert(e.payload["seq"].get<uint64_t>());
    }
    EXPECT_EQ(seqs.size(), got.size()) << "every event has its own number";
    EXPECT_EQ(views.off_thread_calls(), 0u) << "views are touched only on the UI thread";
}

// A view that never subscribes, or a UI thread that does not run: what waits for the pages stays
// within its bound, the oldest going first, and what is delivered keeps its order and numbers.
TEST(BoundedEvents, EventsForAViewThatNeverSubscribesStayBounded) {
    UiLoop loop;
    FakeViewHost views;
    views.add_standard_views();
    EventBus bus(loop.ui(), views, EventBusLimits{.items = 4, .bytes = 1 << 20});
    for (int i = 1; i <= 100; ++i) {
        bus_publish(bus, "sidebar", "port-incoming", Json{{"i", i}});
        ASSERT_LE(bus.queued_for("sidebar"), 4u);
    }
    bus_subscribe(bus, "sidebar");
    loop.drain();
    std::vector<std::pair<int, uint64_t>> got;
    for (const auto& e : views.emitted_to("sidebar"))
        got.emplace_back(e.payload["i"].get<int>(), e.payload["seq"].get<uint64_t>());
    EXPECT_EQ(got, (std::vector<std::pair<int, uint64_t>>{{97, 97}, {98, 98}, {99, 99}, {100, 100}}));
}

TEST(BoundedEvents, EventsWaitingForTheUiThreadStayBoundedAndKeepTheirOrder) {
    UiLoop loop(UiQueueLimits{.items = 16, .bytes = 1 << 20});
    FakeViewHost views;
    views.add_standard_views();
    EventBus bus(loop.ui(), views);
    bus_subscribe(bus, "sidebar");
    for (int i = 1; i <= 1000; ++i) {
        bus_publish(bus, "sidebar", "port-incoming", Json{{"i", i}});
        ASSERT_LE(loop.ui().pending_bounded(), 16u);
    }
    loop.drain();
    const auto got = views.emitted_to("sidebar");
    ASSERT_EQ(got.size(), 16u);
    for (size_t n = 0; n < got.size(); ++n) {
        EXPECT_EQ(got[n].payload["i"], 985 + n);
        EXPECT_EQ(got[n].payload["seq"], 985 + n);
    }
    // Large payloads count by what they hold.
    UiLoop small(UiQueueLimits{.items = 1000, .bytes = 3 << 20});
    EventBus big(small.ui(), views);
    for (int i = 0; i < 50; ++i) {
        emit_json(big, "tab-updated", Json{{"title", std::string(1 << 20, 'x')}});
        ASSERT_LE(small.ui().pending_bounded(), 3u);
    }
}

}  // namespace
}  // namespace velmora
