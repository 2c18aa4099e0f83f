// The device connection against a fake cloud on 127.0.0.1: what it sends when it opens, the
// states it publishes, its heartbeat, how it comes back after the socket ends, how switching
// remote control off ends it, and which device id it greets with.
#include "cloud/device_connection.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "cloud/link_state.hpp"
#include "cloud/server_messages.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_provider.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;

constexpr const char* kDeviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kHello =
    R"({"type":"hello","device_id":"0f8fad5b-d9cb-469f-a165-70867728950e","os":"linux","app_version":"1.3.0","folders":[]})";
constexpr const char* kPong = R"({"type":"pong"})";

TEST(DeviceSocketAddress, TheBaseSchemeBecomesTheSocketsAndThePathIsAdded) {
    struct Case {
        const char* base;
        const char* want;
    };
    for (auto [base, want] : std::initializer_list<Case>{
             {"https://cloud.example.com", "wss://cloud.example.com/api/agent"},
             {"HTTPS://cloud.example.com", "wss://cloud.example.com/api/agent"},
             {"hTtPs://Cloud.Example.com/Path", "wss://Cloud.Example.com/Path/api/agent"},
             {"http://127.0.0.1:8080/prefix//", "ws://127.0.0.1:8080/prefix/api/agent"},
             {"Http://localhost", "ws://localhost/api/agent"},
             {"ftp://cloud.example.com/", "ftp://cloud.example.com/api/agent"},  // used as it is
             {"htt", "htt/api/agent"},
         })
        EXPECT_EQ(device_socket_url(base), want) << base;
}

TEST(DeviceReconnect, TheWaitDoublesFromASecondUpToAMinute) {
    struct Case {
        uint64_t backoff;
        std::vector<uint64_t> waits;  // of the attempts one after another
        uint64_t left;                // the base after them
    };
    for (const auto& [backoff, waits, left] : std::initializer_list<Case>{
             {1000, {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}, 60000},
             {0, {1000, 2000}, 4000},  // below a second counts as a second
             {999, {1000}, 2000},
             {45000, {45000, 60000}, 60000},
             {120000, {60000}, 60000},
         }) {
        uint64_t b = backoff;
        std::vector<uint64_t> got;
        for (size_t i = 0; i < waits.size(); ++i) got.push_back(next_reconnect_wait(b));
        EXPECT_EQ(got, waits) << "from " << backoff;
        EXPECT_EQ(b, left) << "from " << backoff;
    }
}

// Short enough for tests; a live fake answers the idle watch's ping long before its limit.
CloudTimings connection_timings() {
    CloudTimings t = testing::quick_cloud_timings();
    t.heartbeat_period = 200ms;
    t.idle_limit = 3s;
    t.connect_limit = 5s;
    t.backoff_scale = 0.01;  // a reconnect in 10 to 15 ms
    return t;
}

Task<void> hold_until_released(std::shared_ptr<StopSignal> release, std::shared_ptr<std::atomic<int>> running) {
    ++*running;
    co_await release->wait();
    --*running;
}

class DeviceConnection : public testing::CloudFixture {
protected:
    explicit DeviceConnection(FakeCloud::Transport transport = FakeCloud::Transport::plain)
        : CloudFixture(connection_timings()), cloud(transport) {}
    // Its tasks end before the fake goes, so no reconnect runs against a closed port meanwhile.
    ~DeviceConnection() override { account->stop(5s); }

    // Linked to the fake, with remote control on or as given.
    void link(Json remote_control = "on") {
        seed_session(cloud.url(), 3600000);
        set_remote_control(std::move(remote_control));
    }
    void set_remote_control(Json value) { write_local("settings", Json{{"remoteControl", std::move(value)}}); }
    void apply() { run(account->sync_remote_control(brain)); }
    void switch_off() {
        set_remote_control("off");
        apply();
    }

    std::string state() const {
        const Json status = local("cloudLinkStatus");
        return status.is_object() && status.contains("state") ? status["state"].get<std::string>() : "";
    }
    bool wait_for_state(const std::string& want, std::chrono::milliseconds timeout = 10s) const {
        for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
            if (state() == want) return true;
            std::this_thread::sleep_for(5ms);
        }
        return state() == want;
    }
    // Every value written to "cloudLinkStatus" since the fixture began, in order.
    std::vector<Json> status_writes() {
        while (auto change = store_changes.try_recv()) {
            const Json* entry = json_member(*change->changes, "cloudLinkStatus");
            if (change->area == "local" && entry && entry->contains("newValue")) written.push_back((*entry)["newValue"]);
        }
        EXPECT_EQ(store_changes.missed(), 0u);
        return written;
    }
    std::vector<std::string> states_written() {
        std::vector<std::string> out;
        for (const Json& status : status_writes()) out.push_back(status.value("state", "?"));
        return out;
    }
    // Until `want` has been written as the status's state, at write number `from` or later: a
    // state that lasts only until the next quick reconnect is seen all the same.
    bool wait_for_written(const std::string& want, size_t from = 0, std::chrono::milliseconds timeout = 10s) {
        auto seen = [&] {
            const auto states = states_written();
            return states.size() > from && std::find(states.begin() + from, states.end(), want) != states.end();
        };
        for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
            if (seen()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return seen();
    }
    CloudLinkState link_state() const { return brain->cloud_link->copy(); }

    // What the newest socket received, texts only.
    std::vector<std::string> texts(const std::vector<std::string>& received) const {
        std::vector<std::string> out;
        for (const auto& entry : received)
            if (entry.starts_with("text:")) out.push_back(entry.substr(5));
        return out;
    }
    size_t count_of(const std::vector<std::string>& received, std::string_view part) const {
        size_t n = 0;
        for (const auto& text : texts(received)) n += text.find(part) != std::string::npos;
        return n;
    }

    Broadcast<StoreChange>::Receiver store_changes = store->subscribe();
    std::vector<Json> written;
    FakeCloud cloud;
};

TEST_F(DeviceConnection, TheUpgradeCarriesTheTokenAndTheSubprotocolAndTheHelloComesFirst) {
    // A trailing "/" still gives one "/api/agent"; a scheme in capitals still gives a socket.
    const std::string plain = cloud.url();
    for (const std::string& base : {plain + "/", "HTTP" + plain.substr(4)}) {
        SCOPED_TRACE(base);
        const size_t before = cloud.upgrades().size();
        seed_session(base, 3600000);
        set_remote_control("on");
        apply();
        ASSERT_TRUE(cloud.wait_for_connections(before + 1));
        ASSERT_TRUE(cloud.wait_for_text("\"hello\""));
        const auto upgrades = cloud.upgrades();
        ASSERT_EQ(upgrades.size(), before + 1);
        EXPECT_EQ(upgrades.back().target, "/api/agent");
        EXPECT_EQ(upgrades.back().header("authorization"), "Bearer old-token");
        EXPECT_EQ(upgrades.back().header("sec-websocket-protocol"), "avm.v1");
        const auto received = cloud.received();
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.front(), std::string("text:") + kHello);
        switch_off();
        EXPECT_TRUE(cloud.wait_for_end());
    }
    EXPECT_TRUE(cloud.requests().empty()) << "a fresh token needs no renewal";
}

TEST_F(DeviceConnection, TheStatusGoesThroughEachStateOnceAndTheConnectedOneNamesTheDevice) {
    // The reconnect after the cloud closes sleeps long enough for the switch to go off first.
    account->timings.backoff_scale = 100;
    link("off");
    apply();
    set_remote_control("on");
    apply();
    ASSERT_TRUE(wait_for_state("connected"));
    ASSERT_TRUE(cloud.wait_for_text("\"hello\""));
    cloud.close_socket();
    ASSERT_TRUE(wait_for_state("disconnected"));
    switch_off();
    EXPECT_EQ(states_written(), (std::vector<std::string>{"off", "connecting", "connected", "disconnected", "off"}));
    const auto writes = status_writes();
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[2]["deviceId"], kDeviceId);
    for (const Json& status : writes) {
        EXPECT_TRUE(status["at"].is_number()) << dump_json(status);
        // Only "connected" has a further member.
        EXPECT_EQ(status.size(), status["state"] == "connected" ? 3u : 2u) << dump_json(status);
    }
    EXPECT_TRUE(cloud.wait_for_end());
}

TEST_F(DeviceConnection, ApplyingTheSwitchWhileOffWritesOffOnceAndConnectsNothing) {
    struct Case {
        const char* why;
        Json remote_control;
        bool session;
    };
    for (const auto& [why, remote_control, session] : std::initializer_list<Case>{
             {"off", "off", true},
             {"written On", "On", true},
             {"the value true", true, true},
             {"not linked", "on", false},
         }) {
        store->store_remove_items("local", {"cloudLinkStatus", "cloudSession"});
        written.clear();
        if (session) seed_session(cloud.url(), 3600000);
        set_remote_control(remote_control);
        for (int i = 0; i < 3; ++i) apply();
        EXPECT_EQ(states_written(), std::vector<std::string>{"off"}) << why;
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cloud.connection_count(), 0u);
}

TEST_F(DeviceConnection, TheFirstHeartbeatComesAfterOnePeriodAndCarriesTheBusyFlag) {
    account->timings.heartbeat_period = 800ms;
    link();
    apply();
    ASSERT_TRUE(cloud.wait_for_text("\"hello\""));
    const auto opened = std::chrono::steady_clock::now();
    const auto first = cloud.wait_for_text("\"heartbeat\"");
    ASSERT_TRUE(first);
    // Not at once: well over half a period after the hello was seen (never a bound on speed).
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 400ms);
    EXPECT_EQ(*first, R"({"type":"heartbeat","busy":false})");

    ASSERT_TRUE(try_begin_busy(*brain));
    EXPECT_TRUE(cloud.wait_for_text(R"({"type":"heartbeat","busy":true})"));
    end_run(*brain);
    EXPECT_EQ(texts(cloud.received()).front(), kHello);
}

TEST_F(DeviceConnection, ACutSocketIsMadeAgainAndTheCloudsFirstWordBringsTheBackOffBackToASecond) {
    link();
    apply();
    ASSERT_TRUE(cloud.wait_for_text("\"hello\""));
    EXPECT_EQ(link_state().backoff_ms, kFirstBackoffMs);
    // As after a run of failed attempts.
    brain->cloud_link->with([](CloudLinkState& s) { s.backoff_ms = 8000; });
    cloud.cut_socket();
    ASSERT_TRUE(cloud.wait_for_connections(2));
    ASSERT_TRUE(cloud.wait_for_text("\"hello\""));
    ASSERT_TRUE(wait_for_state("connected"));
    EXPECT_EQ(link_state().backoff_ms, 16000u) << "being let in is not yet working";
    EXPECT_FALSE(link_state().reconnect_pending);
    // A shutdown asks this computer to go: no sign that the cloud works.
    cloud.send(R"({"type":"shutdown","reconnect_after_ms":5})");
    cloud.send(R"({"type":"ping"})");
    ASSERT_TRUE(cloud.wait_for_text(kPong));
    EXPECT_EQ(link_state().backoff_ms, kFirstBackoffMs);
    EXPECT_EQ(states_written(), (std::vector<std::string>{"connecting", "connected", "disconnected", "connecting", "connected"}));
    EXPECT_EQ(cloud.upgrades().size(), 2u);
}

TEST_F(DeviceConnection, ACloudThatDropsEverySocketAtOnceIsTriedLessAndLessOften) {
    cloud.drop_on_accept(true);
    link();
    apply();
    ASSERT_TRUE(cloud.wait_for_connections(5));
    // Four reconnects before the fifth socket, each after twice the wait of the one before.
    EXPECT_GE(link_state().backoff_ms, 16000u);

    // Once the cloud keeps a socket and speaks on it, the wait is a second again.
    cloud.drop_on_accept(false);
    // A dropped socket hears nothing, so the greeting shows the one that is kept.
    ASSERT_TRUE(cloud.wait_for_text("\"hello\"", 30s));
    cloud.send(R"({"type":"ping"})");
    ASSERT_TRUE(cloud.wait_for_text(kPong));
    EXPECT_EQ(link_state().backoff_ms, kFirstBackoffMs);
}

TEST_F(DeviceConnection, AConnectionThatStayedUpCountsAsWorkingWhenItEnds) {
    struct Case {
        const char* what;
        std::chrono::milliseconds steady_after;
        uint64_t backoff_after;  // once the next reconnect is arranged
    };
    account->timings.backoff_scale = 100;  // the reconnect sleeps while the test looks
    for (const auto& [what, steady_after, backoff_after] : std::initializer_list<Case>{
             {"up for longer than the steady time", 100ms, 2 * kFirstBackoffMs},
             {"cut before it", 1h, 16000},
         }) {
        SCOPED_TRACE(what);
        account->timings.steady_after = steady_after;
        const size_t before = cloud.connection_count();
        link();
        apply();
        ASSERT_TRUE(cloud.wait_for_connections(before + 1));
        ASSERT_TRUE(cloud.wait_for_text("\"hello\""));
        brain->cloud_link->with([](CloudLinkState& s) { s.backoff_ms = 8000; });
        // The cloud says nothing; only the time it stays up counts.
        std::this_thread::sleep_for(2 * std::min(steady_after, std::chrono::milliseconds(100)));
        const size_t from = states_written().size();
        cloud.cut_socket();
        ASSERT_TRUE(wait_for_written("disconnected", from));
        for (int i = 0; i < 400 && !link_state().reconnect_pending; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(link_state().reconnect_pending);
        EXPECT_EQ(link_state().backoff_ms, backoff_after);
        switch_off();
    }
}

TEST_F(DeviceConnection, SwitchingOffClosesTheSocketAndTheHeartbeatStops) {
    link();
    apply();
    ASSERT_TRUE(cloud.wait_for_text("\"heartbeat\""));
    switch_off();
    ASSERT_TRUE(cloud.wait_for_end());
    EXPECT_EQ(state(), "off");
    const auto at_close = cloud.received();
    EXPECT_NE(std::find(at_close.begin(), at_close.end(), "close"), at_close.end()) << "a close frame, not a cut";
    EXPECT_EQ(link_state().outbox_sender, nullptr);
    EXPECT_EQ(link_state().connection_task, nullptr);
    std::this_thread::sleep_for(5 * account->timings.heartbeat_period);
    EXPECT_EQ(count_of(cloud.received(), "heartbeat"), count_of(at_close, "heartbeat"));
    EXPECT_EQ(cloud.connection_count(), 1u);
}

TEST_F(DeviceConnection, AReconnectSleepingWhenTheSwitchGoesOffDoesNothing) {
    account->timings.backoff_scale = 2;  // the reconnect sleeps 2 to 3 s
    link();
    apply();
    ASSERT_TRUE(cloud.wait_for_text("\"hello\""));
    cloud.cut_socket();
    ASSERT_TRUE(wait_for_state("disconnected"));
    // The reconnect is arranged right after the state is written.
    for (int i = 0; i < 400 && !link_state().reconnect_pending; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(link_state().reconnect_pending);
    switch_off();
    EXPECT_FALSE(link_state().reconnect_pending);
    std::this_thread::sleep_for(3300ms);  // past the longest wait
    EXPECT_EQ(cloud.connection_count(), 1u);
    EXPECT_EQ(state(), "off");
    EXPECT_EQ(link_state().connection_task, nullptr);
}

TEST_F(DeviceConnection, AReconnectThatWakesWithRemoteControlOffConnectsNothing) {
    account->timings.backoff_scale = 0.5;  // the reconnect sleeps 500 to 750 ms
    link();
    apply();
    ASSERT_TRUE(cloud.wait_for_text("\"hello\""));
    cloud.cut_socket();
    for (int i = 0; i < 400 && !link_state().reconnect_pending; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(link_state().reconnect_pending);
    // Off, but not applied yet: as when the switch goes off while the reconnect is arranged.
    set_remote_control("off");
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(cloud.connection_count(), 1u);
    EXPECT_FALSE(link_state().reconnect_pending);
    EXPECT_EQ(link_state().connection_task, nullptr);
}

TEST_F(DeviceConnection, FramesThatAreNoMessageAreDroppedAndASlowRequestNeverDelaysAPong) {
    // The cloud's requests are carried out elsewhere; here one that takes as long as the test
    // likes stands in for them, and everything else goes to the real handler.
    auto release = std::make_shared<StopSignal>(runtime.executor());
    auto running = std::make_shared<std::atomic<int>>(0);
    account->handle_message = [release, running](std::shared_ptr<Brain> b, std::shared_ptr<CloudOutbox> outbox,
                                                 std::shared_ptr<ConnectionTables> tables, ServerToDevice message) {
        if (std::holds_alternative<Exec>(message)) return hold_until_released(release, running);
        return handle_server_message(std::move(b), std::move(outbox), std::move(tables), std::move(message));
    };
    link();
    apply();
    ASSERT_TRUE(cloud.wait_for_text("\"hello\""));

    for (const char* frame : {"not json at all", R"({"type":"Ping"})", R"(["ping",1])", R"({"type":"ping"} x)"}) cloud.send(frame);
    cloud.send(R"({"type":"exec","id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","command":"sleep 60","cwd":"/","timeout_ms":60000})");
    cloud.send(R"({"type":"ping","extra":true})");
    ASSERT_TRUE(cloud.wait_for_text(kPong));
    EXPECT_EQ(running->load(), 1) << "the request is still running";
    EXPECT_EQ(count_of(cloud.received(), "pong"), 1u) << "the frames before it got no answer";

    cloud.send(R"(["ping"])");
    for (int i = 0; i < 400 && count_of(cloud.received(), "pong") < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(count_of(cloud.received(), "pong"), 2u);
    EXPECT_EQ(cloud.connection_count(), 1u);
    EXPECT_EQ(state(), "connected");
    release->fire();
}

TEST_F(DeviceConnection, AQuietCloudStaysButASilentOneIsNoticedAtTheIdleLimit) {
    account->timings.idle_limit = 600ms;
    link();
    apply();
    ASSERT_TRUE(cloud.wait_for_text("\"hello\""));
    // Quiet for several limits, but it answers the half-way pings.
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(cloud.connection_count(), 1u);
    const auto quiet = cloud.received();
    EXPECT_GE(std::count_if(quiet.begin(), quiet.end(), [](const std::string& e) { return e.starts_with("ping:"); }), 1);
    EXPECT_EQ(states_written(), (std::vector<std::string>{"connecting", "connected"}));

    cloud.fall_silent();
    EXPECT_TRUE(wait_for_written("disconnected", 2));
    // The old socket is still open at the cloud's end: only this side gave up on it.
    ASSERT_TRUE(cloud.wait_for_connections(2));
    ASSERT_TRUE(cloud.wait_for_text("\"hello\""));
    EXPECT_TRUE(wait_for_state("connected"));
}

TEST_F(DeviceConnection, ARefusedUpgradeLeavesItDisconnectedAndItTriesAgain) {
    cloud.refuse_upgrades(403);
    link();
    apply();
    for (int i = 0; i < 400 && cloud.upgrades().size() < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GE(cloud.upgrades().size(), 3u);
    EXPECT_EQ(cloud.connection_count(), 0u);
    const auto states = states_written();
    ASSERT_GE(states.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + 4),
              (std::vector<std::string>{"connecting", "disconnected", "connecting", "disconnected"}));

    cloud.refuse_upgrades(0);
    ASSERT_TRUE(cloud.wait_for_text("\"hello\""));
    EXPECT_TRUE(wait_for_state("connected"));
}

TEST_F(DeviceConnection, TheDeviceIdComesFromTheSessionElseTheLinkElseTheStoredOneElseANewOne) {
    constexpr const char* kHeld = "11111111-2222-4333-8444-555555555555";
    constexpr const char* kStored = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    struct Case {
        const char* why;
        Json session_id;
        std::optional<std::string> held;
        Json stored;
        const char* want;  // "new" for a fresh UUID; "" for none
    };
    for (const auto& [why, session_id, held, stored, want] : std::initializer_list<Case>{
             {"the session's", kDeviceId, kHeld, Json{{"id", kStored}}, kDeviceId},
             {"the link's", "", kHeld, Json{{"id", kStored}}, kHeld},
             {"the stored one", "", std::nullopt, Json{{"id", kStored}}, kStored},
             {"a new one", nullptr, std::nullopt, nullptr, "new"},
             {"not a UUID", "device-7", std::nullopt, nullptr, ""},
         }) {
        SCOPED_TRACE(why);
        const size_t before = cloud.connection_count();
        brain->cloud_link->with([&](CloudLinkState& s) { s.device_id = held; });
        store->store_remove_items("local", {"remoteDevice"});
        if (!stored.is_null()) write_local("remoteDevice", stored);
        seed_session(cloud.url(), 3600000, Json{{"deviceId", session_id}});
        set_remote_control("on");
        apply();
        ASSERT_TRUE(cloud.wait_for_connections(before + 1));
        if (std::string_view(want).empty()) {
            // The socket opens, but nothing is said on it and it is given up.
            ASSERT_TRUE(wait_for_written("disconnected", states_written().size()));
            EXPECT_TRUE(cloud.wait_for_end());
            EXPECT_EQ(count_of(cloud.received(), "hello"), 0u);
        } else {
            const auto hello = cloud.wait_for_text("\"hello\"");
            ASSERT_TRUE(hello);
            const std::string id = parse_json(*hello).value_or(Json())["device_id"].get<std::string>();
            if (std::string_view(want) == "new") {
                ASSERT_TRUE(parse_uuid(id));
                EXPECT_EQ(uuid_text(*parse_uuid(id)), id);
                EXPECT_NE(id, kStored);
                EXPECT_EQ(local("remoteDevice"), Json({{"id", id}}));
                EXPECT_EQ(link_state().device_id, id);
                // The next connection greets with the same one.
                cloud.cut_socket();
                ASSERT_TRUE(cloud.wait_for_connections(before + 2));
                const auto again = cloud.wait_for_text("\"hello\"");
                ASSERT_TRUE(again);
                EXPECT_EQ(parse_json(*again).value_or(Json())["device_id"], id);
            } else {
                EXPECT_EQ(id, want);
                if (std::string_view(want) == kStored) {
                    EXPECT_EQ(link_state().device_id, kStored);
                }
            }
        }
        switch_off();
        EXPECT_TRUE(cloud.wait_for_end());
    }
}

class DeviceConnectionOverTls : public DeviceConnection {
protected:
    DeviceConnectionOverTls() : DeviceConnection(FakeCloud::Transport::tls) {}
};

TEST_F(DeviceConnectionOverTls, WssPassesWithTheTestAuthority) {
    ASSERT_TRUE(cloud.url().starts_with("https://"));
    account->timings.ca_file = cloud.ca_file();
    link();
    apply();
    ASSERT_TRUE(cloud.wait_for_text("\"hello\""));
    EXPECT_TRUE(wait_for_state("connected"));
    EXPECT_EQ(cloud.upgrades().size(), 1u);
}

TEST_F(DeviceConnectionOverTls, WssFailsWithoutTheTestAuthority) {
    link();
    apply();
    // The certificate is refused before any HTTP is said, and again at every attempt.
    ASSERT_TRUE(wait_for_written("disconnected"));
    ASSERT_TRUE(wait_for_written("disconnected", 2));
    EXPECT_TRUE(cloud.upgrades().empty());
    EXPECT_EQ(cloud.connection_count(), 0u);
}

}  // namespace
}  // namespace velmora
