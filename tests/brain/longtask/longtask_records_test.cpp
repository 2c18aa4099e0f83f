// Stored long tasks: strict reading (one field of the wrong kind makes the whole state
// unreadable), the full stored form, and the index of active tasks.
#include "brain/longtask/longtask_records.hpp"

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "shell/store/store.hpp"

namespace velmora {
namespace {

struct LongTaskStore : ::testing::Test {
    Runtime runtime{1};
    Store store{runtime.executor(), StoreArea{}, StoreArea{}};

    void put(const std::string& key, const char* json) {
        store.store_write_area("local", Json{{key, parse_json(json).value()}});
    }
};

TEST_F(LongTaskStore, ReadingIsStrictAboutKindsAndLenientAboutMissingFields) {
    struct Case {
        const char* stored;
        bool readable;
    };
    const std::vector<Case> cases = {
        {R"({})", true},
        {R"({"status":"paused","pauseReason":"budget"})", true},
        {R"({"status":"Paused"})", false},
        {R"({"status":"stopped"})", false},
        {R"({"rounds":[{"audit":null}]})", true},
        {R"({"rounds":[{"audit":{"report":"x"}}]})", false},
        {R"({"rounds":[{"audit":{"verdict":"maybe"}}]})", false},
        {R"({"rounds":[{"audit":{"verdict":"pass","verified":[{"round":1}]}}]})", true},
        {R"({"rounds":[{"round":-1}]})", false},
        {R"({"rounds":[{"round":2.0}]})", false},
        {R"({"rounds":[{}]})", true},
        {R"({"rounds":[{"round":4294967296}]})", false},
        {R"({"createdMs":18446744073709551615})", true},
        {R"({"goal":null})", false},
        {R"({"constraints":"one"})", false},
        {R"({"constraints":["a",1]})", false},
        {R"({"attempts":{"st-r1":2}})", true},
        {R"({"attempts":{"st-r1":-2}})", false},
        {R"({"failedSubtasks":[{"subtask":{"acceptance":["ok"]},"round":3}]})", true},
        {R"({"failedSubtasks":[{"subtask":"st-r1"}]})", false},
        {R"({"spentEuro":null})", false},
        {R"({"spentEuro":0.25,"pauseReason":null})", true},
        {R"({"unknown":{"kept":false}})", true},
        {R"("not an object")", false},
    };
    for (const auto& c : cases) {
        put("longtask:c1", c.stored);
        EXPECT_EQ(load_long_task(store, "c1").has_value(), c.readable) << c.stored;
    }
    put("longtask:c1", R"({"rounds":[{"round":2.0}]})");
    ASSERT_FALSE(load_long_task(store, "c1"));
    EXPECT_EQ(dump_json(store.store_get("longtask:c1")), R"({"rounds":[{"round":2.0}]})")
        << "an unreadable state is left as it is";
    EXPECT_FALSE(load_long_task(store, "absent"));
}

TEST_F(LongTaskStore, VersionIsKeptAndEveryFieldIsWrittenInOrder) {
    put("longtask:c1", R"({"goal":"g"})");
    EXPECT_EQ(load_long_task(store, "c1")->version, 1u);

    put("longtask:c1", R"({"version":7,"goal":"g","extra":1,"rounds":[{"round":1,"audit":{"verdict":"pass"}}]})");
    auto state = load_long_task(store, "c1");
    ASSERT_TRUE(state);
    save_long_task(store, "c1", *state);
    EXPECT_EQ(dump_json(store.store_get("longtask:c1")),
              R"({"version":7,"goal":"g","constraints":[],"verified":[],"remaining":[],"rounds":[{"round":1,)"
              R"("subtask":{"id":"","title":"","instructions":"","acceptance":[]},"attempt":0,"executorSummary":"",)"
              R"("audit":{"verdict":"pass","report":"","verified":[],"remaining":[]},"spentEuro":0.0,"startedMs":0,)"
              R"("endedMs":0}],"attempts":{},"failedSubtasks":[],"spentEuro":0.0,"status":"running",)"
              R"("pauseReason":null,"createdMs":0,"updatedMs":0})");
    // What was saved reads back the same.
    EXPECT_TRUE(json_equal(long_task_to_json(*load_long_task(store, "c1")), store.store_get("longtask:c1")));
}

TEST_F(LongTaskStore, TheIndexListsActiveTasksMostRecentlySavedLast) {
    put("longtaskIndex", R"(["c1",5,"c2","c1",{"id":"c3"},"c3"])");
    LongTaskState s;
    save_long_task(store, "c1", s);
    EXPECT_EQ(dump_json(store.store_get("longtaskIndex")), R"(["c2","c3","c1"])");

    s.status = LongTaskStatus::paused;
    save_long_task(store, "c2", s);
    EXPECT_EQ(dump_json(store.store_get("longtaskIndex")), R"(["c3","c1","c2"])");

    for (auto final_status : {LongTaskStatus::done, LongTaskStatus::failed, LongTaskStatus::cancelled}) {
        s.status = final_status;
        save_long_task(store, "c3", s);
        EXPECT_EQ(dump_json(store.store_get("longtaskIndex")), R"(["c1","c2"])") << long_task_status_str(final_status);
        EXPECT_EQ(load_long_task(store, "c3")->status, final_status) << "a final task keeps its stored state";
    }

    put("longtaskIndex", R"("broken")");
    s.status = LongTaskStatus::running;
    save_long_task(store, "c4", s);
    EXPECT_EQ(dump_json(store.store_get("longtaskIndex")), R"(["c4"])");
}

TEST_F(LongTaskStore, MoneyThatIsNotFiniteIsStoredAsTheLargestNumberAndStaysReadable) {
    const double most = std::numeric_limits<double>::max();
    for (double euro : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()}) {
        LongTaskState s;
        s.status = LongTaskStatus::paused;
        s.spent_euro = euro;
        RoundRecord round;
        round.spent_euro = euro;
        s.rounds.push_back(round);
        save_long_task(store, "c1", s);
        EXPECT_FALSE(store.store_get("longtask:c1")["spentEuro"].is_null()) << euro;
        auto loaded = load_long_task(store, "c1");
        ASSERT_TRUE(loaded) << euro;
        EXPECT_EQ(loaded->spent_euro, most) << euro;
        EXPECT_EQ(loaded->rounds.at(0).spent_euro, most) << euro;
        EXPECT_EQ(dump_json(store.store_get("longtaskIndex")), R"(["c1"])") << euro;
    }
    // Through the text of the store file too.
    const Json reread = parse_json(dump_json(store.store_get("longtask:c1"))).value();
    EXPECT_EQ(long_task_from_json(reread).value().spent_euro, most);
}

TEST_F(LongTaskStore, ConcurrentSavesOfDifferentTasksKeepEveryIndexEntry) {
    std::vector<std::thread> savers;
    for (int t = 0; t < 4; ++t)
        savers.emplace_back([this, t] {
            for (int i = 0; i < 25; ++i) save_long_task(store, "c" + std::to_string(t * 25 + i), LongTaskState{});
        });
    for (auto& s : savers) s.join();
    EXPECT_EQ(store.store_get("longtaskIndex").size(), 100u);
}

}  // namespace
}  // namespace velmora
