// Schedule triggers: the cron language against the local clock, the schedule loop on a clock of
// the test's own (runs through the real engine), the wait for a busy brain and its notice, and
// the registration that keeps, replaces and aborts the tasks.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/graph_run_fixture.hpp"
#include "workflows/triggers/cron.hpp"
#include "workflows/triggers/schedule_triggers.hpp"
#include "workflows/triggers/webhook_requests.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::GraphRunFixture;

// Two hours ahead of UTC, without daylight saving, so the tests need no time-zone files.
class LocalZone {
public:
    LocalZone() {
        const char* tz = std::getenv("TZ");
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "XST-2", 1);
    }
    ~LocalZone() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
    }

private:
    std::optional<std::string> saved_;
};

// The moment of a local date and time in that zone.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return ::timegm(&tm) - 2 * 3600;
}

TEST(CronSchedules, MatchTheLocalMinutesTheyName) {
    LocalZone zone;
    // December 2026: the 1st is a Tuesday, the 13th a Sunday, the 14th a Monday.
    struct Case {
        const char* cron;
        int day, hour, minute;
        bool runs;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"*/15 * * * *", 14, 10, 0, true},   {"*/15 * * * *", 14, 10, 45, true}, {"*/15 * * * *", 14, 10, 5, false},
             {"5/15 * * * *", 14, 10, 5, true},   {"5/15 * * * *", 14, 10, 50, true}, {"5/15 * * * *", 14, 10, 0, false},
             {"5/1 * * * *", 14, 10, 5, true},    {"5/1 * * * *", 14, 10, 6, false},
             {"0 9 * * mon-fri", 14, 9, 0, true}, {"0 9 * * mon-fri", 12, 9, 0, false}, {"0 9 * * MON-FRI", 15, 9, 0, true},
             {"0 9 * * MON", 14, 9, 0, true},     {"0 9 * * MON", 15, 9, 0, false},   {"0 9 * * 1", 14, 9, 1, false},
             {"0 0 1 * 1", 1, 0, 0, true},        {"0 0 1 * 1", 14, 0, 0, true},      {"0 0 1 * 1", 15, 0, 0, false},
             {"0 0 * * 1", 1, 0, 0, false},       {"0 0 1 * *", 14, 0, 0, false},
             {"0 0 * * 7", 13, 0, 0, true},       {"0 0 * * 7", 14, 0, 0, false},     {"0 0 * * 0", 13, 0, 0, true},
             {"@WEEKLY", 13, 0, 0, true},         {"@weekly", 14, 0, 0, false},       {" @daily ", 15, 0, 0, true},
             {"@hourly", 15, 7, 0, true},         {"0 0 1 dec *", 1, 0, 0, true},     {"0 0 1 JAN *", 1, 0, 0, false},
             {"30 23 * * *", 14, 23, 30, true},
             // 7 is Sunday in ranges and steps too, as it is alone.
             {"0 0 * * 1-7", 13, 0, 0, true},     {"0 0 * * 1-7", 14, 0, 0, true},    {"0 0 * * 5-7", 12, 0, 0, true},
             {"0 0 * * 5-7", 13, 0, 0, true},     {"0 0 * * 5-7", 14, 0, 0, false},   {"0 0 * * */7", 13, 0, 0, true},
             {"0 0 * * */7", 14, 0, 0, false},    {"0 0 * * fri-7", 13, 0, 0, true},
         }) {
        const auto schedule = parse_cron(c.cron);
        ASSERT_TRUE(schedule) << c.cron;
        EXPECT_EQ(cron_matches(*schedule, local_minute(local_time(2026, 12, c.day, c.hour, c.minute, 10))), c.runs)
            << c.cron << " on the " << c.day << " at " << c.hour << ":" << c.minute;
    }
    // The local clock, not UTC: 09:00 here is 07:00 there.
    EXPECT_EQ(local_minute(local_time(2026, 12, 14, 9, 0)).hour, 9);
    EXPECT_EQ(parse_cron(" @Daily ")->text, "@Daily");
}

TEST(CronSchedules, InvalidExpressionsScheduleNothing) {
    for (const char* cron : {"60 * * * *", "* * * *", "* * 0 * *", "0 0 * * sunday", "0 0 * * 8", "0 0 * * 0-8", "* * * * * *",
                             "@fortnightly", "*/0 * * * *", "1,,2 * * * *", "5-1 * * * *", "a * * * *", "", "0 24 * * *",
                             "0 0 32 * *", "0 0 * 13 *", "-1 * * * *"})
        EXPECT_FALSE(parse_cron(cron)) << cron;
}

TEST(CronSchedules, FieldsAndTheirStarMark) {
    struct Case {
        const char* text;
        std::vector<int> allowed;
        bool star;
    };
    for (const auto& [text, allowed, star] : std::initializer_list<Case>{
             {"*", {0, 1, 2, 3, 4, 5, 6}, true},
             {"*/1", {0, 1, 2, 3, 4, 5, 6}, true},
             {"*/2", {0, 2, 4, 6}, false},
             {"+2/+3", {2, 5}, false},
             {" 1 , 3-4 ", {1, 3, 4}, false},
             {"mon-wed", {1, 2, 3}, false},
             {"*,0", {0, 1, 2, 3, 4, 5, 6}, false},
         }) {
        static constexpr std::string_view kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
        const auto field = parse_cron_field(text, 0, 6, kDays);
        ASSERT_TRUE(field) << text;
        std::vector<int> got;
        for (int v = 0; v <= 6; ++v)
            if (field->allowed[static_cast<size_t>(v)]) got.push_back(v);
        EXPECT_EQ(got, allowed) << text;
        EXPECT_EQ(field->star, star) << text;
    }
}

TEST(WebhookTargets, PercentDecodePlus) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto [in, out] : std::initializer_list<Case>{{"a+b%20c", "a b c"},
                                                      {"%zz", "%zz"},
                                                      {"100%", "100%"},
                                                      {"%+A", "% A"},
                                                      {"%C3%A9", "é"},
                                                      {"%c3%a9", "é"},
                                                      {"%2B", "+"},
                                                      {"%ff", "\xEF\xBF\xBD"},
                                                      {"%4", "%4"}})
        EXPECT_EQ(percent_decode_plus(in), out) << in;
}

// A clock that moves only when the schedule sleeps. Past `end` it ends the loop.
class FakeClock {
public:
    FakeClock(std::time_t wall, std::chrono::milliseconds span, std::shared_ptr<StopSignal> done)
        : state_(std::make_shared<State>(wall, span, std::move(done))) {}

    ScheduleTimings timings() const {
        ScheduleTimings t;
        t.wall_now = [s = state_] {
            std::lock_guard lock(s->mutex);
            return s->wall + static_cast<std::time_t>(s->elapsed.count() / 1000);
        };
        t.steady_now = [s = state_] {
            std::lock_guard lock(s->mutex);
            return std::chrono::steady_clock::time_point(s->elapsed);
        };
        t.sleep = [s = state_](std::chrono::milliseconds d) { return sleep(s, d); };
        return t;
    }
    std::vector<int64_t> sleeps() const {
        std::lock_guard lock(state_->mutex);
        return state_->sleeps;
    }
    // Called with the number of sleeps so far, before each sleep returns.
    void on_sleep(std::function<void(size_t)> hook) { state_->hook = std::move(hook); }

private:
    struct State {
        State(std::time_t w, std::chrono::milliseconds s, std::shared_ptr<StopSignal> d)
            : wall(w), span(s), done(std::move(d)) {}
        std::mutex mutex;
        std::time_t wall;
        std::chrono::milliseconds span;
        std::chrono::milliseconds elapsed{0};
        std::vector<int64_t> sleeps;
        std::shared_ptr<StopSignal> done;
        std::function<void(size_t)> hook;
    };
    static Task<void> sleep(std::shared_ptr<State> s, std::chrono::milliseconds d) {
        bool over = false;
        size_t count = 0;
        {
            std::lock_guard lock(s->mutex);
            s->elapsed += d;
            s->sleeps.push_back(d.count());
            count = s->sleeps.size();
            over = s->elapsed >= s->span;
        }
        if (s->hook) s->hook(count);
        if (over) {
            s->done->fire();
            co_await sleep_for(std::chrono::hours(1));  // the loop is cancelled meanwhile
        }
    }
    std::shared_ptr<State> state_;
};

class ScheduleLoop : public GraphRunFixture {
protected:
    static Json graph_with(const Json& params) {
        return Json{{"id", "g"},
                    {"name", "Timed"},
                    {"nodes", Json::array({Json{{"id", "s"}, {"type", "trigger.schedule"}, {"params", params}},
                                           Json{{"id", "a"}, {"type", "flow.noop"}}})},
                    {"edges", Json::array({Json{{"from", "s"}, {"to", "a"}}})}};
    }

    // Runs the schedule on the fake clock for `span` and answers how many runs it started.
    size_t runs_within(const Json& params, std::time_t start, std::chrono::milliseconds span, FakeClock** clock_out = nullptr) {
        store_graphs(Json::array({graph_with(params)}));
        auto done = std::make_shared<StopSignal>(runtime.executor());
        clock = std::make_unique<FakeClock>(start, span, done);
        if (clock_out) *clock_out = clock.get();
        auto trigger = collect_schedule_triggers(store->store_get("workflowGraphs")).at("g:s");
        start_until(schedule_loop(brain, std::move(trigger), engine, clock->timings()), done).get();
        for (const Json& e : mirror->of_type("wf_graph_start")) EXPECT_EQ(e["source"], "schedule");
        return mirror->of_type("wf_graph_start").size();
    }

    LocalZone zone;
    std::unique_ptr<FakeClock> clock;
};

TEST_F(ScheduleLoop, ACronScheduleRunsOncePerMatchingMinute) {
    const auto two_hours = std::chrono::milliseconds(2h);
    EXPECT_EQ(runs_within(Json{{"enabled", true}, {"mode", "cron"}, {"cron", "*/15 * * * *"}},
                          local_time(2026, 12, 14, 10, 0), two_hours),
              8u);
    const auto sleeps = clock->sleeps();
    EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](int64_t s) { return s == 20000; }));
    // A run records the schedule node as its start.
    EXPECT_EQ(runs_of("g").at(0)["nodes"][0]["id"], "s");
}

TEST_F(ScheduleLoop, AMinutesScheduleRunsAtOnceThenEachPeriod) {
    EXPECT_EQ(runs_within(Json{{"enabled", true}, {"everyMinutes", "30"}}, local_time(2026, 12, 14, 10, 7),
                          std::chrono::milliseconds(2h)),
              4u);
    EXPECT_EQ(clock->sleeps(), (std::vector<int64_t>{1800000, 1800000, 1800000, 1800000}));
}

TEST_F(ScheduleLoop, ABusyBrainIsWaitedForThenTheRunIsSkippedWithANotice) {
    store_graphs(Json::array({graph_with(Json{{"enabled", true}})}));
    auto never = std::make_shared<StopSignal>(runtime.executor());
    FakeClock fake(local_time(2026, 12, 14, 10, 0), std::chrono::milliseconds(24h), never);
    ASSERT_TRUE(try_begin_busy(*brain));
    run_task(run_scheduled_graph(brain, "g", "s", engine, fake.timings()));
    EXPECT_EQ(fake.sleeps(), std::vector<int64_t>(30, 10000));
    EXPECT_EQ(dump_json(Json(mirror->events())),
              R"([{"type":"info","level":"notice","text":"A scheduled workflow was skipped — something else was still running."}])");
    // Freed after the second look: the run starts at the next one.
    mirror->clear();
    FakeClock second(local_time(2026, 12, 14, 10, 0), std::chrono::milliseconds(24h), never);
    second.on_sleep([this](size_t n) {
        if (n == 2) end_run(*brain);
    });
    run_task(run_scheduled_graph(brain, "g", "s", engine, second.timings()));
    EXPECT_EQ(second.sleeps(), std::vector<int64_t>(2, 10000));
    EXPECT_EQ(mirror->of_type("wf_graph_start").size(), 1u);
    EXPECT_EQ(runs_of("g").at(0)["source"], "schedule");
}

class ScheduleRegistry : public GraphRunFixture {
protected:
    ~ScheduleRegistry() override { abort_schedule_tasks(tasks); }

    static Json schedule_graph(const std::string& id, const Json& params, const std::string& name = "G") {
        return Json{{"id", id},
                    {"name", name},
                    {"nodes", Json::array({Json{{"id", "s"}, {"type", "trigger.schedule"}, {"params", params}}})}};
    }

    // The running tasks: key → serial.
    std::map<std::string, uint64_t> registered(const Json& graphs) {
        store_graphs(graphs);
        register_schedule_triggers(brain, tasks, engine, timings);
        std::map<std::string, uint64_t> out;
        std::lock_guard lock(tasks.mutex);
        for (const auto& [key, entry] : tasks.entries) out[key] = entry.serial;
        return out;
    }

    ScheduleTasks tasks;
    // The loops wait on real timers far longer than a test: nothing runs.
    ScheduleTimings timings = [] {
        ScheduleTimings t;
        t.sleep = [](std::chrono::milliseconds) { return sleep_for(std::chrono::hours(1)); };
        t.steady_now = [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); };
        return t;
    }();
    const Json daily{{"enabled", true}, {"mode", "cron"}, {"cron", "0 9 * * *"}};
};

TEST_F(ScheduleRegistry, UnchangedTriggersKeepTheirTaskChangedOnesAreReplaced) {
    auto first = registered(Json::array({schedule_graph("a", daily), schedule_graph("b", Json{{"enabled", 1}, {"everyMinutes", 30}})}));
    ASSERT_EQ(first.size(), 2u);
    // Renamed, same schedules: the same tasks.
    auto renamed = registered(Json::array({schedule_graph("a", daily, "New name"), schedule_graph("b", Json{{"enabled", 1}, {"everyMinutes", 30}})}));
    EXPECT_EQ(renamed, first);
    // Another hour and another period: new tasks for both.
    auto changed = registered(Json::array({schedule_graph("a", Json{{"enabled", true}, {"mode", "cron"}, {"cron", "0 10 * * *"}}),
                                           schedule_graph("b", Json{{"enabled", 1}, {"everyMinutes", 60}})}));
    EXPECT_NE(changed.at("a:s"), first.at("a:s"));
    EXPECT_NE(changed.at("b:s"), first.at("b:s"));
    // The letter case of a macro counts as a change, an unknown macro schedules nothing.
    auto upper = registered(Json::array({schedule_graph("a", Json{{"enabled", true}, {"mode", "cron"}, {"cron", "@DAILY"}})}));
    auto lower = registered(Json::array({schedule_graph("a", Json{{"enabled", true}, {"mode", "cron"}, {"cron", "@daily"}})}));
    EXPECT_NE(upper.at("a:s"), lower.at("a:s"));
    EXPECT_TRUE(registered(Json::array({schedule_graph("a", Json{{"enabled", true}, {"mode", "cron"}, {"cron", "@often"}})})).empty());
    // Disabled nodes and graphs, and "enabled" absent, get none.
    EXPECT_TRUE(registered(Json::array({schedule_graph("a", Json{{"enabled", false}}), schedule_graph("b", Json::object()),
                                        Json{{"id", "c"}, {"disabled", true}, {"nodes", Json::array({Json{{"id", "s"}, {"type", "trigger.schedule"}, {"params", daily}}})}}}))
                    .empty());
}

TEST_F(ScheduleRegistry, TriggersAreReadAsStored) {
    struct Case {
        Json every;
        const char* fingerprint;
    };
    for (const auto& [every, fingerprint] : std::initializer_list<Case>{
             {Json(2.5), "i:3"}, {Json(2.49), "i:2"}, {Json(0), "i:1"}, {Json("15"), "i:15"}, {Json("soon"), "i:1"},
             {Json(0.4), "i:1"}, {Json(), "i:1"}, {Json(-3), "i:1"}}) {
        const auto wanted = collect_schedule_triggers(Json::array({schedule_graph("g", Json{{"enabled", true}, {"everyMinutes", every}})}));
        EXPECT_EQ(schedule_fingerprint(wanted.at("g:s")), fingerprint) << dump_json(every);
    }
    // Two graphs with one id and one node id: one trigger, the one met last.
    const auto twice = collect_schedule_triggers(Json::array({schedule_graph("g", Json{{"enabled", true}, {"everyMinutes", 5}}),
                                                              schedule_graph("g", Json{{"enabled", true}, {"everyMinutes", 7}})}));
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_EQ(schedule_fingerprint(twice.at("g:s")), "i:7");
    const auto cron = collect_schedule_triggers(Json::array({schedule_graph("g", Json{{"enabled", true}, {"mode", "cron"}, {"cron", " 0 9 * * MON "}})}));
    EXPECT_EQ(schedule_fingerprint(cron.at("g:s")), "c:0 9 * * MON");
}

TEST_F(ScheduleRegistry, AnAbortedTaskEndsItsRunAsStoppedAndFreesTheBrain) {
    // A schedule whose graph waits: its first run starts at once and is still going when the
    // trigger is removed.
    const Json graph{{"id", "w"},
                     {"name", "Slow"},
                     {"nodes", Json::array({Json{{"id", "s"}, {"type", "trigger.schedule"}, {"params", {{"enabled", true}, {"everyMinutes", 60}}}},
                                            Json{{"id", "z"}, {"type", "flow.wait"}, {"params", {{"seconds", 600}}}}})},
                     {"edges", Json::array({Json{{"from", "s"}, {"to", "z"}}})}};
    registered(Json::array({graph}));
    ASSERT_TRUE(wait_for_event("wf_node_start", "nodeId", Json("z")));
    Json off = graph;
    off["nodes"][0]["params"]["enabled"] = false;
    EXPECT_TRUE(registered(Json::array({off})).empty());
    ASSERT_TRUE(wait_for_event("wf_graph_done", "status", Json("stopped")));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (agent_is_busy(*brain) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(agent_is_busy(*brain));
    EXPECT_EQ(runs_of("w").at(0)["status"], "stopped");
}

}  // namespace
}  // namespace velmora
