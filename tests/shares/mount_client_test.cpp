// The requests on an opened share's channel, its reader and its keep-alive, on a channel of the
// test's own: replies find their requests, the host's frames change the record, and every way the
// share ends says why.
#include "shares/mount_client.hpp"

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "shares/mount_fixture.hpp"
#include "shares/share_offer.hpp"
#include "support/run_task.hpp"

namespace velmora::testing {
namespace {

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool log_has(const std::string& line) {
    const auto lines = recent_log_lines(kKeptLogLines);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class MountClientTest : public ::testing::Test {
protected:
    MountClientTest() {
        MountTimings t;
        t.reply_limit = 60ms;
        t.ping_period = 20ms;
        host.shares->mounts.timings = t;
    }

    // Lists the record and starts its reader and keep-alive, as an open does.
    FakeMount open_fake(const std::string& share = kMountShareId, bool watchdog = true) {
        auto m = fake_mount(runtime, share);
        mounts_insert(*host.shares, m.record);
        host.shares->tasks.spawn("reader", mount_reader_task(*host.shares, m.record));
        if (watchdog) host.shares->tasks.spawn("watchdog", mount_watchdog_task(*host.shares, m.record));
        return m;
    }

    bool listed(const std::string& share = kMountShareId) {
        return host.shares->mounts.list.with([&](const MountList& l) { return l.count(share) != 0; });
    }

    // Answers every request the fake host gets with `answer` (none: stays silent), from a thread
    // of the test's own.
    Result<FsrpcFrame> request(std::shared_ptr<MountClient> client, FsrpcKind kind, Json payload,
                               std::chrono::milliseconds limit = 60ms) {
        return run_task(runtime, mount_rpc_request(std::move(client), kind, std::move(payload), limit));
    }

    Runtime runtime{2, 1};
    std::shared_ptr<Store> store = std::make_shared<Store>(runtime.executor(), StoreArea{}, StoreArea{});
    RecordingShares host{runtime, *store};
};

TEST_F(MountClientTest, RequestsTakeRisingIdsAndGetTheirOwnReplyOrErrorCode) {
    auto m = open_fake(kMountShareId, false);
    struct Case {
        FsrpcFrame reply;
        std::string expected;  // the error text, or "" for the frame itself
    };
    const std::vector<Case> cases = {
        {rpc_frame_raw(0, FsrpcKind::Pong, ""), ""},
        {fsrpc_error(0, "not_found", "no such file in the share"), "not_found"},
        {rpc_frame_raw(0, FsrpcKind::Error, "{not json"), "unreadable"},
        {rpc_frame_raw(0, FsrpcKind::Error, R"({"code":7})"), "unreadable"},
        {rpc_frame_raw(0, FsrpcKind::Error, R"({"code":""})"), ""},
    };
    uint32_t id = 1;
    for (const auto& c : cases) {
        // The fake host answers the request with this id once it has been sent.
        std::thread answer([&, id] {
            wait_for([&] { return m.channel->sent_count() >= id; });
            FsrpcFrame reply = c.reply;
            reply.id = id;
            m.channel->push_message(rpc_frame_encode(reply));
        });
        auto outcome = request(m.record->client, FsrpcKind::Ping, Json::object(), 2s);
        answer.join();
        ASSERT_EQ(m.channel->frames().back().id, id);
        if (c.reply.kind != FsrpcKind::Error) {
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(outcome->kind, FsrpcKind::Pong);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), c.expected);
        }
        ++id;
    }
    EXPECT_TRUE(m.record->client->pending.with([](const auto& p) { return p.empty(); }));
}

TEST_F(MountClientTest, RequestsThatCannotBeAnsweredSayWhy) {
    auto m = fake_mount(runtime);
    // Silence: the slot goes with the time-out.
    auto silent = request(m.record->client, FsrpcKind::Ping, Json::object(), 30ms);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "that computer did not answer");
    EXPECT_TRUE(m.record->client->pending.with([](const auto& p) { return p.empty(); }));

    // A closed channel takes nothing.
    m.channel->close();
    auto unsent = request(m.record->client, FsrpcKind::Ping, Json::object());
    ASSERT_FALSE(unsent);
    EXPECT_EQ(unsent.error(), "could not reach that computer");

    // A closed client sends nothing at all.
    auto other = fake_mount(runtime);
    other.record->client->close();
    auto closed = request(other.record->client, FsrpcKind::Ping, Json::object());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "the connection to that computer is closed");
    EXPECT_EQ(other.channel->sent_count(), 0u);
}

TEST_F(MountClientTest, ClosingTheClientEndsAWaitingRequestAtOnce) {
    auto m = fake_mount(runtime);
    std::thread closer([&] {
        wait_for([&] { return m.channel->sent_count() == 1; });
        m.record->client->close();
    });
    const auto started = std::chrono::steady_clock::now();
    auto outcome = request(m.record->client, FsrpcKind::Ping, Json::object(), 5s);
    closer.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "the connection closed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(MountClientTest, TheChannelOpeningSendsOpenAndGrantsChangeTheRecord) {
    auto m = open_fake(kMountShareId, false);
    m.channel->push(ShareChannelEvent{ShareChannelEvent::Type::opened, {}});
    ASSERT_TRUE(wait_for([&] { return m.channel->sent_count() == 1; }));
    const auto open = m.channel->frames()[0];
    EXPECT_EQ(open.kind, FsrpcKind::Open);
    EXPECT_EQ(open.payload, R"({"share":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60"})");

    struct Case {
        std::string payload;
        bool granted, writable;
    };
    const std::vector<Case> cases = {
        {R"({"granted":true,"writable":false})", true, false},
        {R"({"granted":false,"writable":true})", true, true},  // a grant is never taken back here
        {R"({"writable":"yes"})", true, true},
        {"not json", true, true},
    };
    size_t events = host.fs_mounts().size();
    for (const auto& c : cases) {
        m.channel->push_message(rpc_frame_encode(rpc_frame_raw(0, FsrpcKind::Grant, c.payload)));
        ASSERT_TRUE(wait_for([&] { return host.fs_mounts().size() == events + 1; })) << c.payload;
        events += 1;
        EXPECT_EQ(m.record->granted.load(), c.granted) << c.payload;
        EXPECT_EQ(m.record->writable.load(), c.writable) << c.payload;
        const Json last = host.fs_mounts().back()["mounts"][0];
        EXPECT_EQ(last["granted"], c.granted);
        EXPECT_EQ(last["writable"], c.writable);
    }
    // Mounted never: no note about a drive.
    EXPECT_EQ(take_share_note(*host.shares), std::nullopt);
    EXPECT_TRUE(listed());
}

TEST_F(MountClientTest, TheHostsFramesEndTheShareWithTheirReason) {
    struct Case {
        std::string bytes;
        std::string reason;
        std::optional<std::string> ended;  // the record's ended and the note
    };
    const std::vector<Case> cases = {
        {rpc_frame_encode(rpc_frame_raw(0, FsrpcKind::Notice, "")), "that computer stopped sharing it",
         "that computer stopped sharing it"},
        {rpc_frame_encode(rpc_frame_raw(0, FsrpcKind::Notice, R"({"reason":""})")), "", ""},
        {rpc_frame_encode(rpc_frame_raw(0, FsrpcKind::Notice, R"({"reason":"the share was withdrawn"})")),
         "the share was withdrawn", "the share was withdrawn"},
        {std::string(8, '\0'), "the connection closed", std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = open_fake();
        const size_t events = host.fs_mounts().size();
        m.channel->push_message(c.bytes);
        // The unmount's last step is its event.
        ASSERT_TRUE(wait_for([&] { return host.fs_mounts().size() == events + 1; })) << c.reason;
        EXPECT_FALSE(listed());
        EXPECT_TRUE(log_has(fmt::format("[fsmount] unmounting {}: {}", kMountShareId, c.reason)));
        EXPECT_TRUE(m.record->stop.fired());
        EXPECT_TRUE(m.record->client->closed());
        EXPECT_EQ(m.connection->closes.load(), 1);
        EXPECT_EQ(m.record->ended.copy(), c.ended);
        if (c.ended) {
            // The keep-alive leaves the reason for the share list, once.
            ASSERT_TRUE(wait_for([&] { return host.shares->mounts.note.copy().has_value(); }));
            EXPECT_EQ(take_share_note(*host.shares), c.ended);
            EXPECT_EQ(take_share_note(*host.shares), std::nullopt);
        }
        EXPECT_EQ(host.fs_mounts().back()["mounts"], Json::array());
    }
    EXPECT_TRUE(log_has("[fsmount] malformed reply: a frame ended early"));
}

TEST_F(MountClientTest, ThreeFailedPingsInARowEndTheShareAndAPongStartsTheCountAgain) {
    // pings: the fake host's answers in order (true: a Pong); the share ends after the last.
    const std::vector<std::vector<bool>> cases = {
        {false, false, false},
        {false, true, false, false, false},
        {false, false, true, false, false, false},
    };
    for (const auto& answers : cases) {
        auto m = open_fake();
        std::atomic<bool> done{false};
        std::thread fake_host([&] {
            size_t seen = 0;
            while (!done.load()) {
                if (m.channel->sent_count() > seen) {
                    const auto frame = m.channel->frames()[seen];
                    if (seen < answers.size() && answers[seen])
                        m.channel->push_message(rpc_frame_encode(rpc_frame_raw(frame.id, FsrpcKind::Pong, "")));
                    ++seen;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        const std::string line = fmt::format("[fsmount] unmounting {}: that computer stopped answering", kMountShareId);
        ASSERT_TRUE(wait_for([&] { return !listed() && log_has(line); }));
        done = true;
        fake_host.join();
        EXPECT_EQ(m.channel->sent_count(), answers.size());
        for (const auto& f : m.channel->frames()) EXPECT_EQ(f.kind, FsrpcKind::Ping);
        EXPECT_EQ(take_share_note(*host.shares), std::nullopt);
    }
}

TEST_F(MountClientTest, AReplacedRecordIsEndedAndItsLateUnmountLeavesTheNewOne) {
    auto first = open_fake();
    auto second = fake_mount(runtime);
    mounts_insert(*host.shares, second.record);
    EXPECT_TRUE(first.record->stop.fired());
    EXPECT_TRUE(first.record->client->closed());
    EXPECT_EQ(first.connection->closes.load(), 1);
    // The replaced record's tasks and handler still try to end their share.
    first.channel->close();
    unmount_share(*host.shares, kMountShareId, "the connection dropped", first.record.get());
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(listed());
    EXPECT_EQ(host.shares->mounts.list.with([](const MountList& l) { return l.begin()->second; }), second.record);
    EXPECT_FALSE(second.record->stop.fired());
    EXPECT_FALSE(second.record->client->closed());
    // An unmount by share id still ends the one listed.
    unmount_share(*host.shares, kMountShareId, "unmounted from the panel");
    EXPECT_FALSE(listed());
    EXPECT_TRUE(second.record->stop.fired());
}

TEST_F(MountClientTest, DisconnectingEndsEveryOpenedShareOneEventEach) {
    const std::vector<std::string> ids = {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a61", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a62",
                                          "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a63"};
    std::vector<FakeMount> mounts;
    for (const auto& id : ids) {
        mounts.push_back(fake_mount(runtime, id));
        mounts_insert(*host.shares, mounts.back().record);
    }
    const size_t before = host.fs_mounts().size();
    // As the cloud's "revoke" reaches it.
    CloudShareHooks hooks;
    fill_share_hooks(hooks, host.shares);
    ASSERT_TRUE(hooks.mounts_disconnect);
    run_task(runtime, hooks.mounts_disconnect(nullptr));
    const auto events = host.fs_mounts();
    ASSERT_EQ(events.size(), before + 3);
    EXPECT_EQ(events[before]["mounts"].size(), 2u);
    EXPECT_EQ(events.back()["mounts"], Json::array());
    for (const auto& id : ids) EXPECT_TRUE(log_has(fmt::format("[fsmount] unmounting {}: this computer was disconnected", id)));
    // Nothing open: nothing happens, nothing is emitted.
    unmount_share(*host.shares, ids[0], "unmounted from the panel");
    mounts_disconnect(*host.shares);
    EXPECT_EQ(host.fs_mounts().size(), before + 3);
}

TEST_F(MountClientTest, TheRecordsJsonKeepsItsKeysInOrder) {
    auto m = fake_mount(runtime);
    m.record->ended.with([](std::optional<std::string>& e) { e = "gone"; });
    EXPECT_EQ(dump_json(mount_record_json(*m.record)),
              R"({"share":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60","label":"Projects","host":"Desk","letter":"M",)"
              R"("mounted":false,"granted":false,"writable":false,"bytes":0,"written":0,"link":"connecting","ended":"gone"})");
    mounts_insert(*host.shares, m.record);
    EXPECT_EQ(mount_records_json(*host.shares).size(), 1u);
}

}  // namespace
}  // namespace velmora::testing
