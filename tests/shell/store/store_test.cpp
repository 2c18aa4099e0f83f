#include "shell/store/store.hpp"

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "shell/store/storage_commands.hpp"

namespace velmora {
namespace {

Json js(const char* text) { return parse_json(text).value(); }

// Compares text, so member order counts (json_equal ignores it).
#define EXPECT_JSON(actual, expected) EXPECT_EQ(dump_json(actual), dump_json(js(expected)))

struct StoreFixture : ::testing::Test {
    asio::io_context io;
    Store store{io.get_executor(), StoreArea{}, StoreArea{}};

    std::vector<StoreChange> drain(Broadcast<StoreChange>::Receiver& rx) {
        std::vector<StoreChange> got;
        while (auto m = rx.try_recv()) got.push_back(std::move(*m));
        return got;
    }
};

using StoreOrder = StoreFixture;

// "+k" writes k (a new value each time), "-k" removes k.
TEST_F(StoreOrder, NewKeysGoLastReplacedKeepTheirPlaceRemovedAreFilledByTheLast) {
    struct Case { std::vector<const char*> ops; const char* want; };
    const std::vector<Case> cases = {
        {{"+a", "+b", "+c"}, R"({"a":1,"b":2,"c":3})"},
        {{"+a", "+b", "+c", "-a"}, R"({"c":3,"b":2})"},
        {{"+a", "+b", "+c", "-b"}, R"({"a":1,"c":3})"},
        {{"+a", "+b", "+c", "-c"}, R"({"a":1,"b":2})"},
        {{"+a", "+b", "+c", "+a"}, R"({"a":4,"b":2,"c":3})"},
        {{"+a", "+b", "-a", "+a"}, R"({"b":2,"a":3})"},
        // The key moved into the gap must still be found by its new place.
        {{"+a", "+b", "+c", "-a", "+c", "-b"}, R"({"c":4})"},
        {{"+a", "+b", "+c", "+d", "-a", "-c", "+e"}, R"({"d":4,"b":2,"e":5})"},
        {{"+a", "-x", "-a", "-a"}, R"({})"},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        Store s(ctx.get_executor(), StoreArea{}, StoreArea{});
        int n = 0;
        std::string trace;
        for (const char* op : c.ops) {
            trace += std::string(op) + " ";
            const std::string key = op + 1;
            if (op[0] == '+') s.store_write_area("local", Json{{key, ++n}});
            else s.store_remove_items("local", {key});
        }
        EXPECT_EQ(dump_json(s.store_get_items("local", nullptr)), dump_json(js(c.want))) << trace;
        // Every key is reachable through the index after the moves.
        const Json want = js(c.want);
        for (auto& [key, value] : want.items())
            EXPECT_EQ(dump_json(s.store_get_items("local", key)), dump_json(Json{{key, value}})) << trace << key;
    }
}

TEST_F(StoreOrder, ReadsFollowThePagesStorageRules) {
    store.store_write_area("local", js(R"({"a":1,"b":null,"c":"x"})"));
    struct Case { const char* keys; const char* want; };
    for (auto [keys, want] : std::initializer_list<Case>{
             {"null", R"({"a":1,"b":null,"c":"x"})"},
             {R"("a")", R"({"a":1})"},
             {R"("missing")", R"({})"},
             {R"(["a",5,"a","missing"])", R"({"a":1})"},
             {R"(["c","a"])", R"({"c":"x","a":1})"},
             {R"([])", R"({})"},
             {R"({"a":9,"b":2,"z":3})", R"({"a":1,"b":null,"z":3})"},
             {R"({})", R"({})"},
             {"true", R"({})"},
             {"5", R"({})"},
         }) {
        EXPECT_EQ(dump_json(store.store_get_items("local", js(keys))), dump_json(js(want))) << keys;
    }
    EXPECT_JSON(store.store_get_items("session", nullptr), "{}");
    EXPECT_JSON(store.store_get_items("session", "x"), "{}");
}

TEST_F(StoreOrder, ReadsHandOutCopies) {
    store.store_write_area("local", js(R"({"list":[1]})"));
    Json got = store.store_get_items("local", "list");
    got["list"].push_back(2);
    auto read = store.store_read("list");
    read->push_back(3);
    EXPECT_JSON(store.store_get("list"), "[1]");
    EXPECT_TRUE(store.store_get("missing").is_null());
    EXPECT_EQ(store.store_read("missing"), std::nullopt);
}

using StoreChanges = StoreFixture;

TEST_F(StoreChanges, ChangeSetsHoldOnlyRealChangesAndArePublishedWithTheCallersAreaName) {
    auto rx = store.subscribe();
    struct Step { const char* op; const char* arg; const char* want; };
    for (auto [op, arg, want] : std::initializer_list<Step>{
             {"set", R"({"k":1})", R"({"k":{"newValue":1}})"},
             {"set", R"({"k":1})", R"({})"},
             {"set", R"({"k":1.0})", R"({"k":{"oldValue":1,"newValue":1.0}})"},
             {"set", R"({"k":1.0})", R"({})"},
             {"set", R"({"k":2,"j":{"x":1,"y":[1,2]}})", R"({"k":{"oldValue":1.0,"newValue":2},"j":{"newValue":{"x":1,"y":[1,2]}}})"},
             {"set", R"({"j":{"y":[1,2],"x":1}})", R"({})"},
             {"set", R"({"j":{"x":1,"y":[2,1]}})", R"({"j":{"oldValue":{"x":1,"y":[1,2]},"newValue":{"x":1,"y":[2,1]}}})"},
             {"set", R"({"k":null})", R"({"k":{"oldValue":2,"newValue":null}})"},
             {"set", R"({"k":null})", R"({})"},
             {"set", R"({"z":""})", R"({"z":{"newValue":""}})"},
             {"remove", R"(["k","k","nope"])", R"({"k":{"oldValue":null}})"},
             {"remove", R"(["k"])", R"({})"},
             // Removing "k" moved the last key "z" into its place.
             {"clear", "", R"({"z":{"oldValue":""},"j":{"oldValue":{"x":1,"y":[2,1]}}})"},
             {"clear", "", R"({})"},
         }) {
        Json changes;
        if (op == std::string("set")) changes = store.store_write_area("sync", js(arg));
        else if (op == std::string("remove")) changes = store.store_remove_items("sync", js(arg).get<std::vector<std::string>>());
        else changes = store.store_clear_area("sync");
        EXPECT_EQ(dump_json(changes), dump_json(js(want))) << op << " " << arg;
        auto published = drain(rx);
        if (changes.empty()) {
            EXPECT_TRUE(published.empty()) << op << " " << arg;
        } else {
            ASSERT_EQ(published.size(), 1u) << op << " " << arg;
            EXPECT_EQ(published[0].area, "sync");
            EXPECT_EQ(dump_json(*published[0].changes), dump_json(changes));
        }
    }
}

TEST_F(StoreChanges, OnlyTheExactNameSessionSelectsTheSessionArea) {
    for (const char* name : {"local", "sync", "", "Session", "session "})
        store.store_write_area(name, Json{{std::string("from:") + name, 1}});
    store.store_write_area("session", js(R"({"s":1})"));
    EXPECT_JSON(store.store_get_items("local", nullptr),
                R"({"from:local":1,"from:sync":1,"from:":1,"from:Session":1,"from:session ":1})");
    EXPECT_JSON(store.store_get_items("session", nullptr), R"({"s":1})");
    EXPECT_EQ(store.store_read("s"), std::nullopt);
}

TEST_F(StoreChanges, SetKeyWakesTheWriterButPublishesNothing) {
    auto signal = std::make_shared<WriterSignal>();
    store.with_area("local", [&](StoreArea& a) { a.writer_signal = signal; });
    auto rx = store.subscribe();

    EXPECT_TRUE(store.store_set_key("__history", js("[1]")));
    EXPECT_TRUE(signal->wait_for(std::chrono::milliseconds(0)));
    EXPECT_TRUE(drain(rx).empty());
    EXPECT_JSON(store.store_get("__history"), "[1]");

    EXPECT_FALSE(store.store_set_key("__history", js("[1]")));
    EXPECT_FALSE(signal->wait_for(std::chrono::milliseconds(0)));
}

// A change made in place must still reach the next save: the value's kept file text goes and
// the writer wakes; an edit that changes nothing leaves both alone.
TEST_F(StoreChanges, AnEditInPlaceIsSavedLikeAPut) {
    auto signal = std::make_shared<WriterSignal>();
    store.with_area("local", [&](StoreArea& a) { a.writer_signal = signal; });
    store.store_set_key("__history", js("[1]"));
    ASSERT_TRUE(signal->wait_for(std::chrono::milliseconds(0)));
    const auto version = store.with_area("local", [](StoreArea& a) {
        a.keep_saved_text(0, a.version(0), std::make_shared<const std::string>("[1]"));
        return a.version(0);
    });
    EXPECT_FALSE(store.store_edit_key("__history", [](Json&) { return false; }));
    EXPECT_FALSE(signal->wait_for(std::chrono::milliseconds(0)));
    EXPECT_TRUE(store.with_area("local", [](StoreArea& a) { return a.saved_text(0) != nullptr; }));

    EXPECT_TRUE(store.store_edit_key("__history", [](Json& v) { v.push_back(2); return true; }));
    EXPECT_TRUE(signal->wait_for(std::chrono::milliseconds(0)));
    EXPECT_JSON(store.store_get("__history"), "[1,2]");
    store.with_area("local", [&](StoreArea& a) {
        EXPECT_EQ(a.saved_text(0), nullptr);
        EXPECT_NE(a.version(0), version);
    });
    // A missing key starts as null and is added only when changed.
    EXPECT_FALSE(store.store_edit_key("new", [](Json& v) { return !v.is_null(); }));
    EXPECT_TRUE(store.store_read("new") == std::nullopt);
    EXPECT_TRUE(store.store_edit_key("new", [](Json& v) { v = 5; return true; }));
    EXPECT_JSON(store.store_get("new"), "5");
}

TEST_F(StoreChanges, OnlyLocalChangesWakeTheWriter) {
    auto signal = std::make_shared<WriterSignal>();
    store.with_area("local", [&](StoreArea& a) { a.writer_signal = signal; });
    store.store_write_area("session", js(R"({"a":1})"));
    store.store_clear_area("session");
    store.store_write_area("local", js(R"({"a":1})"));
    store.store_write_area("local", js(R"({"a":1})"));  // unchanged
    EXPECT_TRUE(signal->wait_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(signal->wait_for(std::chrono::milliseconds(0)));
    store.store_remove_items("local", {"a"});
    EXPECT_TRUE(signal->wait_for(std::chrono::milliseconds(0)));
    store.store_clear_area("local");  // already empty
    EXPECT_FALSE(signal->wait_for(std::chrono::milliseconds(0)));
}

TEST_F(StoreChanges, ListenerMoreThan64BehindLosesTheOldest) {
    auto rx = store.subscribe();
    for (int i = 0; i < 70; ++i) store.store_write_area("local", Json{{"n", i}});
    auto got = drain(rx);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_JSON(*got.front().changes, R"({"n":{"oldValue":5,"newValue":6}})");
    EXPECT_JSON(*got.back().changes, R"({"n":{"oldValue":68,"newValue":69}})");
    EXPECT_EQ(rx.missed(), 6u);
}

TEST_F(StoreChanges, ConcurrentUpdatesOfOneListLoseNoEntry) {
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                store.store_update("local", "conversations", [&](std::optional<Json> current) {
                    Json list = current ? std::move(*current) : Json::array();
                    list.push_back(t * kEach + i);
                    return std::optional<Json>(std::move(list));
                });
            }
        });
    }
    for (auto& th : threads) th.join();
    const Json list = store.store_get("conversations");
    ASSERT_EQ(list.size(), static_cast<size_t>(kThreads * kEach));
    std::vector<bool> seen(kThreads * kEach);
    for (const Json& v : list) seen[v.get<size_t>()] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kEach);
}

TEST_F(StoreChanges, UpdateThatKeepsOrRestatesTheValueChangesNothing) {
    store.store_write_area("local", js(R"({"n":1})"));
    auto rx = store.subscribe();
    EXPECT_JSON(store.store_update("local", "n", [](std::optional<Json>) { return std::nullopt; }), "{}");
    EXPECT_JSON(store.store_update("local", "n", [](std::optional<Json> v) { return v; }), "{}");
    EXPECT_TRUE(drain(rx).empty());
    const Json changes = store.store_update("session", "n", [](std::optional<Json> v) {
        return std::optional<Json>(v ? Json(0) : Json(7));
    });
    EXPECT_JSON(changes, R"({"n":{"newValue":7}})");
    auto got = drain(rx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].area, "session");
}

// Records the events and reads the store from inside the emit: a lock still held would hang.
struct RecordingSink : StorageEventSink {
    explicit RecordingSink(Store& s) : store(s) {}
    void emit_storage_changed(const std::string& area, ChangeSet changes) override {
        store.store_get_items(area, nullptr);
        events.push_back({area, changes});
    }
    Store& store;
    std::vector<StoreChange> events;
};

using StorageCommands = StoreFixture;

TEST_F(StorageCommands, EmitStorageChangedOnlyForRealChanges) {
    RecordingSink sink(store);
    EXPECT_TRUE(storage_set(store, sink, "local", js(R"({"k":1})"))->is_null());
    EXPECT_TRUE(storage_set(store, sink, "local", js(R"({"k":1})"))->is_null());
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_JSON(*sink.events[0].changes, R"({"k":{"newValue":1}})");

    storage_set(store, sink, "sync", js(R"({"k":2})"));
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[1].area, "sync");
    EXPECT_JSON(*sink.events[1].changes, R"({"k":{"oldValue":1,"newValue":2}})");

    EXPECT_TRUE(storage_remove(store, sink, "local", {"k"})->is_null());
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_JSON(*sink.events[2].changes, R"({"k":{"oldValue":2}})");

    storage_clear(store, sink, "session");
    storage_remove(store, sink, "local", {"k"});
    EXPECT_EQ(sink.events.size(), 3u);

    storage_set(store, sink, "session", js(R"({"a":1,"b":2})"));
    storage_clear(store, sink, "session");
    ASSERT_EQ(sink.events.size(), 5u);
    EXPECT_EQ(sink.events[4].area, "session");
    EXPECT_JSON(*sink.events[4].changes, R"({"a":{"oldValue":1},"b":{"oldValue":2}})");

    EXPECT_JSON(*storage_get(store, "session", nullptr), "{}");
    EXPECT_JSON(*storage_get(store, "local", js(R"({"k":"default"})")), R"({"k":"default"})");
}

TEST_F(StorageCommands, ItemsThatAreNotAnObjectLeaveTheStoreUntouched) {
    RecordingSink sink(store);
    for (const char* items : {"[1]", R"("k")", "null", "3"}) {
        EXPECT_FALSE(storage_set(store, sink, "local", js(items)).has_value()) << items;
    }
    EXPECT_TRUE(sink.events.empty());
    EXPECT_JSON(store.store_get_items("local", nullptr), "{}");
}

}  // namespace
}  // namespace velmora
