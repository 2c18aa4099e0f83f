// This computer's share list on temporary folders: sharing picked and typed places, the limits
// and the duplicate check, two shares made at once, stopping and switching a share while a
// consumer has it open, the list as the page sees it, and the sync with a fake account cloud.
#include "shares/share_list.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/http_client.hpp"
#include "share_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/run_task.hpp"
#include "util/random_id.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::FakeReply;
using testing::body_of;
using testing::kSessionId;
using testing::kShareId;

constexpr const char* kSyncPath = "/api/device/shares/sync";

Task<Result<std::string>> give_token(Result<std::string> token) { co_return token; }
Task<FolderAnswer> give_folder(FolderAnswer answer) { co_return answer; }

class ShareList : public testing::ShareFixture {
protected:
    ShareList() {
        // The same service as the fixture's, with the real revoke delay and a record of what the
        // pages were told.
        shares->stop(5s);
        shares = std::make_unique<Shares>(
            runtime, *store,
            [this](Json e) {
                std::lock_guard lock(events_mutex_);
                events_.push_back(std::move(e));
            },
            approver.asker(), SharesTimings{}, [this] { return now(); },
            [this](Json changes) {
                std::lock_guard lock(told_mutex);
                told.push_back(std::move(changes));
            });
        withdraw_share();
        cloud.route_always("POST", kSyncPath, FakeReply::text(204, ""));
    }

    ShareCloud reach(std::string base = "") {
        ShareCloud c;
        c.http = http;
        c.token = [this] { return give_token(token); };
        if (base.empty()) base = cloud.url();
        c.token_base = [base] { return std::optional<std::string>(base); };
        c.limit = 2s;
        return c;
    }

    // Answers the chooser with `answer` and counts how often it was asked.
    FolderPicker picker(FolderAnswer answer) {
        return [this, answer](std::string title) {
            picked_titles.push_back(title);
            return give_folder(answer);
        };
    }

    Result<Json> create(std::optional<std::string> path, std::optional<std::string> label = std::nullopt,
                        FolderPicker pick = nullptr) {
        if (!pick) pick = picker(FolderAnswer{});
        return testing::run_task(runtime, share_create(*shares, reach(), pick, std::move(path), std::move(label)));
    }
    Result<Json> remove(const std::string& id) { return testing::run_task(runtime, share_remove(*shares, reach(), id)); }
    Result<Json> set_mode(const std::string& id, bool writable) {
        return testing::run_task(runtime, share_set_mode(*shares, reach(), id, writable));
    }
    Json list() { return testing::run_task(runtime, share_list(*shares)); }

    std::filesystem::path folder(const std::string& name) {
        const auto p = dir.path() / name;
        std::filesystem::create_directories(p);
        return std::filesystem::canonical(p);
    }
    Json stored() { return store->store_get("deviceShares"); }
    std::vector<FsrpcFrame> notices() {
        std::vector<FsrpcFrame> out;
        for (const auto& f : channel->frames())
            if (f.kind == FsrpcKind::Notice) out.push_back(f);
        return out;
    }
    // Stores the fixture's share (kShareId, "Projects") over the list.
    void store_projects(bool writable) { offer_share(writable); }

    FakeCloud cloud;
    std::shared_ptr<HttpClient> http = HttpClient::create().value();
    Result<std::string> token = std::string("e2e-token");
    std::vector<std::string> picked_titles;
    std::mutex told_mutex;
    std::vector<Json> told;
};

TEST_F(ShareList, SharingAPlaceNamesItAndSaysWhatItIs) {
    const auto photos = folder("Photos");
    std::ofstream(dir.path() / "notes.txt") << "notes";
    const auto notes = std::filesystem::canonical(dir.path() / "notes.txt");
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::string> label;
        std::string want_label;
        std::string want_kind;
        std::string want_path;
    };
    for (const Case& c : std::vector<Case>{
             {"a blank label", photos.string(), "   ", "Photos", "folder", photos.string()},
             {"a label trimmed", photos.string(), "  Holiday pictures ", "Holiday pictures", "folder", photos.string()},
             {"no label", (photos / ".." / "Photos").string(), std::nullopt, "Photos", "folder", photos.string()},
             {"the root folder", "/", "", "/", "volume", "/"},
             {"a file", notes.string(), std::nullopt, "notes.txt", "file", notes.string()},
         }) {
        SCOPED_TRACE(c.what);
        withdraw_share();
        const auto made = create(c.path, c.label);
        ASSERT_TRUE(made.has_value()) << made.error();
        const Json& d = *made;
        EXPECT_EQ(d["label"], c.want_label);
        EXPECT_EQ(d["kind"], c.want_kind);
        EXPECT_EQ(d["path"], c.want_path);
        EXPECT_EQ(d["writable"], false);
        EXPECT_EQ(d["synced"], true);
        EXPECT_FALSE(d.contains("pending"));
        const std::string id = d["id"].get<std::string>();
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '7') << "a time-ordered id: " << id;
        // Stored as the descriptor alone, keys in their order.
        EXPECT_EQ(dump_json(stored()), dump_json(Json::array({Json{{"id", id},
                                                                   {"label", c.want_label},
                                                                   {"kind", c.want_kind},
                                                                   {"path", c.want_path},
                                                                   {"writable", false}}})));
    }
    EXPECT_TRUE(picked_titles.empty()) << "a given path is never asked for";
    // Every change reached the pages as a change of "deviceShares".
    std::lock_guard lock(told_mutex);
    ASSERT_FALSE(told.empty());
    EXPECT_TRUE(told.back().contains("deviceShares"));
}

TEST_F(ShareList, PlacesThatCannotBeSharedAreRefusedAndChangeNothing) {
    const auto photos = folder("Photos");
    std::filesystem::create_directory_symlink(photos, dir.path() / "photos-link");
    ASSERT_TRUE(create(photos.string()).has_value());
    const Json before = stored();
    std::string long_name(81, 'n');
    std::string accented;  // 80 characters, 160 bytes
    for (int i = 0; i < 80; ++i) accented += "é";
    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> label;
        const char* want;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"", std::nullopt, "That folder could not be found on this computer."},
             {(dir.path() / "nowhere").string(), std::nullopt, "That folder could not be found on this computer."},
             {(dir.path() / "photos-link").string(), std::nullopt, "That folder is already being shared from this computer."},
             {(photos / ".").string(), "Other name", "That folder is already being shared from this computer."},
             {folder("Long").string(), long_name, "a share name is at most 80 characters"},
         }) {
        SCOPED_TRACE(c.want);
        const auto made = create(c.path, c.label);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error(), c.want);
        EXPECT_EQ(dump_json(stored()), dump_json(before));
    }
    EXPECT_TRUE(picked_titles.empty()) << "an empty path is no reason to ask";
    // Length counts characters, not bytes.
    const auto made = create(folder("Accents").string(), accented);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ((*made)["label"], accented);
}

TEST_F(ShareList, WithoutAPathThePersonIsAskedForAFolder) {
    const auto music = folder("Music");
    struct Case {
        FolderAnswer answer;
        std::optional<std::string> want_error;
    };
    for (const Case& c : std::initializer_list<Case>{
             {FolderAnswer{}, "No folder was chosen."},
             {FolderAnswer{FolderAnswer::Kind::elsewhere, ""}, "That folder could not be read."},
             {FolderAnswer{FolderAnswer::Kind::local, (dir.path() / "gone").string()},
              "That folder could not be found on this computer."},
             {FolderAnswer{FolderAnswer::Kind::local, music.string()}, std::nullopt},
         }) {
        picked_titles.clear();
        const auto made = create(std::nullopt, std::nullopt, picker(c.answer));
        EXPECT_EQ(picked_titles, std::vector<std::string>{"Choose a folder to share"});
        if (c.want_error) {
            ASSERT_FALSE(made.has_value());
            EXPECT_EQ(made.error(), *c.want_error);
        } else {
            ASSERT_TRUE(made.has_value()) << made.error();
            EXPECT_EQ((*made)["path"], music.string());
            EXPECT_EQ((*made)["label"], "Music");
        }
    }
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(ShareList, ThirtyTwoSharesLeaveRoomOnlyForTheDuplicateMessage) {
    Json list = Json::array();
    std::vector<std::filesystem::path> folders;
    for (int i = 0; i < 32; ++i) {
        folders.push_back(folder("f" + std::to_string(i)));
        list.push_back(Json{{"id", new_uuid_v7()}, {"label", "F"}, {"kind", "folder"}, {"path", folders.back().string()},
                            {"writable", false}});
    }
    // A stored share whose folder is gone takes no part in the checks, but still counts.
    list[31]["path"] = (dir.path() / "deleted").string();
    store->store_write_area("local", Json{{"deviceShares", list}});
    std::filesystem::create_directory_symlink(folders[5], dir.path() / "f5-link");

    auto again = create((dir.path() / "f5-link").string());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "That folder is already being shared from this computer.");
    auto fresh = create(folder("new").string());
    ASSERT_FALSE(fresh.has_value());
    EXPECT_EQ(fresh.error(), "One computer can share at most 32 places.");
    EXPECT_EQ(stored().size(), 32u);
    EXPECT_TRUE(cloud.requests().empty()) << "a refused share is not synced";
}

TEST_F(ShareList, SharesMadeAtOnceAreAllKept) {
    constexpr int kMany = 16;
    std::vector<std::filesystem::path> folders;
    for (int i = 0; i < kMany; ++i) folders.push_back(folder("at-once-" + std::to_string(i)));
    std::vector<std::future<Result<Json>>> made;
    for (const auto& f : folders)
        made.push_back(asio::co_spawn(asio::make_strand(runtime.context()),
                                      share_create(*shares, reach(), picker(FolderAnswer{}), f.string(), std::nullopt),
                                      asio::use_future));
    for (auto& m : made) {
        auto r = m.get();
        EXPECT_TRUE(r.has_value()) << r.error();
    }
    std::set<std::string> paths;
    for (const auto& d : shares_load(*store)) paths.insert(d.path);
    EXPECT_EQ(paths.size(), static_cast<size_t>(kMany));
    // The same folder twice at once: one of them is the duplicate.
    const auto twice = folder("twice");
    auto a = asio::co_spawn(asio::make_strand(runtime.context()),
                            share_create(*shares, reach(), picker(FolderAnswer{}), twice.string(), std::nullopt),
                            asio::use_future);
    auto b = asio::co_spawn(asio::make_strand(runtime.context()),
                            share_create(*shares, reach(), picker(FolderAnswer{}), twice.string(), std::nullopt),
                            asio::use_future);
    const bool first = a.get().has_value();
    const bool second = b.get().has_value();
    EXPECT_NE(first, second);
    EXPECT_EQ(shares_load(*store).size(), static_cast<size_t>(kMany) + 1);
}

TEST_F(ShareList, TheCloudHearsTheWholeListInItsOrderWithTheSessionsToken) {
    ASSERT_TRUE(create(folder("b").string(), "Second").has_value());
    ASSERT_TRUE(create(folder("a").string(), "First").has_value());
    // An element that does not decode is left out of the sync.
    Json list = stored();
    list.push_back(Json{{"id", "not-an-id"}});
    store->store_write_area("local", Json{{"deviceShares", list}});

    const size_t before = cloud.requests().size();
    const auto synced = testing::run_task(runtime, share_list_sync(*store, reach()));
    ASSERT_TRUE(synced.has_value()) << synced.error();
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path(), kSyncPath);
    EXPECT_EQ(r.header("authorization"), "Bearer e2e-token");
    const Json body = r.json();
    ASSERT_TRUE(body["shares"].is_array()) << r.body;
    ASSERT_EQ(body["shares"].size(), 2u) << r.body;
    EXPECT_EQ(body["shares"][0]["label"], "Second");
    EXPECT_EQ(body["shares"][1]["label"], "First");
    EXPECT_EQ(dump_json(body["shares"][0]), dump_json(list[0]));
}

TEST_F(ShareList, AFailedSyncSaysWhyAndKeepsTheChangeHere) {
    struct Case {
        const char* what;
        std::optional<FakeReply> reply;
        std::string want;  // the error text; empty: success
    };
    FakeReply slow = FakeReply::text(204, "");
    slow.delay_headers = 3s;
    for (const Case& c : std::vector<Case>{
             {"no content", FakeReply::text(204, ""), ""},
             {"a message", FakeReply::json(500, Json{{"message", "The share list is read-only today."}}),
              "The share list is read-only today."},
             {"an empty message", FakeReply::json(503, Json{{"message", ""}}), "AI Velmora answered 503."},
             {"an empty body", FakeReply::text(500, ""), "AI Velmora answered 500."},
             {"too slow", slow, "Could not reach AI Velmora: "},
         }) {
        SCOPED_TRACE(c.what);
        cloud.route("POST", kSyncPath, *c.reply);
        const auto synced = testing::run_task(runtime, share_list_sync(*store, reach()));
        if (c.want.empty()) {
            EXPECT_TRUE(synced.has_value()) << synced.error();
        } else {
            ASSERT_FALSE(synced.has_value());
            EXPECT_TRUE(synced.error().starts_with(c.want)) << synced.error();
        }
    }

    // The token's sentence, unchanged, and nothing sent.
    token = fail(std::string("Sign in to AI Velmora to use the cloud models."));
    const size_t before = cloud.requests().size();
    const auto refused = testing::run_task(runtime, share_list_sync(*store, reach()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Sign in to AI Velmora to use the cloud models.");
    EXPECT_EQ(cloud.requests().size(), before);

    // A share made while the cloud cannot be reached is kept here and said to be pending.
    const auto made = create(folder("offline").string());
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ((*made)["synced"], false);
    EXPECT_EQ((*made)["pending"],
              "Shared on this computer. Your other computers will see it the next time this one reaches AI Velmora.");
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(ShareList, SwitchingTheModeEndsTheSessionsWithTheReason) {
    store_projects(false);
    auto session = add_session(true);
    // The same mode: nothing happens to anyone.
    auto same = set_mode(kShareId, false);
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_EQ(dump_json(*same), R"({"ok":true,"writable":false,"unchanged":true})");
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(find_share_session(*shares, kSessionId));

    struct Case {
        bool writable;
        const char* reason;
    };
    for (const Case& c : std::initializer_list<Case>{
             {true, "the share now allows changes, so it has to be agreed to again"},
             {false, "the share is read-only again"},
         }) {
        SCOPED_TRACE(c.reason);
        if (!find_share_session(*shares, kSessionId)) {
            channel = std::make_shared<testing::FakeChannel>(runtime.executor());  // the last one was closed
            add_session(true);
        }
        const int closes_before = connection->closes.load();
        const size_t notices_before = notices().size();
        std::atomic<size_t> notices_at_close{0};
        connection->on_close = [&] { notices_at_close = notices().size(); };
        auto changed = set_mode(kShareId, c.writable);
        ASSERT_TRUE(changed.has_value()) << changed.error();
        EXPECT_EQ(dump_json(*changed), dump_json(Json{{"ok", true},
                                                      {"writable", c.writable},
                                                      {"label", "Projects"},
                                                      {"synced", true},
                                                      {"pending", nullptr}}));
        EXPECT_EQ(stored()[0]["writable"], c.writable);
        EXPECT_FALSE(find_share_session(*shares, kSessionId));
        ASSERT_TRUE(wait_for([&] { return notices().size() == notices_before + 1; }));
        const auto notice = notices().back();
        EXPECT_EQ(notice.id, 0u);
        EXPECT_EQ(body_of(notice)["reason"], c.reason);
        ASSERT_TRUE(wait_for([&] { return connection->closes.load() == closes_before + 1; }));
        EXPECT_EQ(notices_at_close.load(), notices_before + 1) << "the link closed before the notice was handed over";
        connection->on_close = nullptr;
    }
    // The consent went with the old mode.
    EXPECT_TRUE(shares->grants.copy().empty());
    (void)session;

    for (const auto& [id, want] : std::initializer_list<std::pair<const char*, const char*>>{
             {"projects", "unknown share"},
             {"0190a1b2-c3d4-7e5f-8a9b-000000000000", "That share is not offered from this computer."}}) {
        auto r = set_mode(id, true);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), want);
    }
}

TEST_F(ShareList, AModeChangedWhileTheCloudIsAwayIsPending) {
    store_projects(false);
    cloud.route_always("POST", kSyncPath, FakeReply::text(500, ""));
    auto changed = set_mode(kShareId, true);
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_EQ((*changed)["synced"], false);
    EXPECT_EQ((*changed)["pending"],
              "Changed on this computer. Your other computers will see it the next time this one reaches AI Velmora.");
    EXPECT_EQ(stored()[0]["writable"], true);
}

TEST_F(ShareList, StoppingAShareTellsItsConsumersAndTheCloud) {
    store_projects(true);
    add_session(true);
    auto removed = remove(kShareId);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(dump_json(*removed), R"({"ok":true,"synced":true,"message":null})");
    EXPECT_TRUE(stored().empty());
    ASSERT_TRUE(wait_for([&] { return notices().size() == 1; }));
    EXPECT_EQ(body_of(notices()[0])["reason"], "stopped on the computer");
    ASSERT_TRUE(wait_for([&] { return connection->closes.load() == 1; }));
    EXPECT_EQ(cloud.requests().back().json()["shares"], Json::array());

    for (const auto& [id, want] : std::initializer_list<std::pair<const char*, const char*>>{
             {"not a share", "unknown share"}, {kShareId, "That share is not offered from this computer."}}) {
        auto r = remove(id);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), want);
    }

    // With the cloud away the share still goes here, and the reply carries the sync's own words.
    store_projects(false);
    cloud.route_always("POST", kSyncPath, FakeReply::json(502, Json{{"message", "The cloud is being updated."}}));
    auto offline = remove(kShareId);
    ASSERT_TRUE(offline.has_value()) << offline.error();
    EXPECT_EQ(dump_json(*offline), R"({"ok":true,"synced":false,"message":"The cloud is being updated."})");
    EXPECT_TRUE(stored().empty());
}

TEST_F(ShareList, TheListShowsEachPlaceWithWhoUsesItAndHowMuch) {
    const auto kept = folder("kept");
    const auto gone = folder("gone");
    const std::string gone_id = new_uuid_v7();
    store_projects(false);
    Json entries = stored();
    entries.push_back(Json{{"id", gone_id}, {"label", "Gone"}, {"kind", "folder"}, {"path", gone.string()}, {"writable", true}});
    entries.push_back(Json{{"id", new_uuid_v7()}, {"label", "No mode"}, {"kind", "folder"}, {"path", kept.string()}});
    store->store_write_area("local", Json{{"deviceShares", entries}});
    std::filesystem::remove(gone);

    auto laptop = add_session(true, kSessionId, "Laptop");
    laptop->bytes = 1000;
    laptop->written = 24;
    auto tablet = add_session(true, "7f1c2a10-3b4d-4e5f-8a9b-0c1d2e3f4a5b", "Tablet");
    tablet->bytes = 1;
    add_session(false, "8f1c2a10-3b4d-4e5f-8a9b-0c1d2e3f4a5b", "Phone");  // still waiting for consent

    const Json shown = list();
    ASSERT_EQ(shown["offerings"].size(), 2u) << dump_json(shown);
    const Json& projects = shown["offerings"][0];
    EXPECT_EQ(dump_json(projects), dump_json(Json{{"id", kShareId},
                                                  {"label", "Projects"},
                                                  {"kind", "folder"},
                                                  {"path", root_.string()},
                                                  {"writable", false},
                                                  {"missing", false},
                                                  {"in_use", 2},
                                                  {"in_use_by", Json::array({"Laptop", "Tablet"})},
                                                  {"bytes", 1025}}));
    EXPECT_EQ(shown["offerings"][1]["id"], gone_id);
    EXPECT_EQ(shown["offerings"][1]["missing"], true);
    EXPECT_EQ(shown["offerings"][1]["in_use"], 0);
    ASSERT_EQ(shown["serving"].size(), 2u);
    EXPECT_EQ(shown["serving"][0]["consumer"], "Laptop");
    EXPECT_EQ(shown["serving"][1]["consumer"], "Tablet");
    EXPECT_EQ(shown["mounts"], Json::array());
    EXPECT_EQ(shown["can_mount"], false);
    EXPECT_EQ(shown["can_install"], false);
    EXPECT_TRUE(shown["note"].is_null());
    EXPECT_EQ(list()["note"], nullptr) << "nothing left for the next list either";

    // The element without a mode was skipped and goes at the next save.
    EXPECT_EQ(stored().size(), 3u);
    ASSERT_TRUE(set_mode(gone_id, false).has_value());
    EXPECT_EQ(stored().size(), 2u);

    store->store_write_area("local", Json{{"deviceShares", Json{{"not", "a list"}}}});
    EXPECT_EQ(list()["offerings"], Json::array());
}

TEST(ShareChecks, TheFirstProblemOfAShareIsNamed) {
    const std::string long_path = "/" + std::string(4096, 'p');
    struct Case {
        ShareDescriptor share;
        std::optional<std::string> want;
    };
    for (const Case& c : std::initializer_list<Case>{
             {{"", "  ", ShareKind::device, "", false}, "a share needs a name"},
             {{"", std::string(81, 'x'), ShareKind::folder, "/a", false}, "a share name is at most 80 characters"},
             {{"", "Everything", ShareKind::device, "/", false}, "sharing a whole computer is not available yet"},
             {{"", "Nothing", ShareKind::folder, " \t ", false}, "a share needs a path"},
             {{"", "Long", ShareKind::folder, long_path, false}, "a share path is at most 4096 characters"},
             {{"", "Fine", ShareKind::folder, "  /" + std::string(4095, 'p') + "  ", false}, std::nullopt},
         })
        EXPECT_EQ(validate_share(c.share), c.want) << c.share.label;
}

}  // namespace
}  // namespace velmora
