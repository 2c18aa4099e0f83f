#include "platform/process/supervised_child.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/process_probe.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::shell;

// Reaped by us, so the number names no process at all any more.
bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The guard only keeps a broken test from hanging.
bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

SupervisedChild start(Runtime& rt, ChildRegistry& registry, ChildOptions options, ChildErrorLog log = {}) {
    auto child = SupervisedChild::start(rt.executor(), registry, std::move(options), std::move(log));
    EXPECT_TRUE(child.has_value()) << child.error();
    return std::move(*child);
}

// The shell has set its trap once it has said so; the sleep inherits the ignored TERM.
constexpr const char* kIgnoresTerm = "trap '' TERM; echo oops >&2; sleep 30";

TEST(SupervisedChild, AChildThatIgnoresTermIsKilledAfterTheGraceAndReaped) {
    Runtime rt(2, 1);
    ChildRegistry registry;
    SupervisedChild child = start(rt, registry, shell(kIgnoresTerm));
    const pid_t pid = child.pid();
    ASSERT_TRUE(eventually([&] { return child.last_error_line() == "oops"; }));
    EXPECT_EQ(registry.running(), std::vector<pid_t>{pid});

    const auto asked = std::chrono::steady_clock::now();
    const ExitStatus status = run_task(rt, child.stop(150ms));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(gone(pid));
    EXPECT_TRUE(testing::group_ends(pid));
    EXPECT_TRUE(registry.running().empty());
    run_task(rt, child.wait_errors_closed());
    EXPECT_EQ(child.last_error_line(), "oops");
    // Stopped once, it answers at once with the same status.
    EXPECT_EQ(run_task(rt, child.stop(10s)).signal, SIGKILL);
}

// A process the child started that moved to a session of its own (out of the child's group)
// still ends on every road that ends the child: a stop with or without a grace, a kill with the
// handle dropped, and the registry's stop at exit.
TEST(SupervisedChild, EveryStopEndsAGrandchildThatLeftTheGroup) {
    Runtime rt(2, 1);
    testing::TempDir dir;
    const auto pid_file = dir / "pid";
    struct Case {
        const char* road;
        std::function<void(ChildRegistry&, std::optional<SupervisedChild>&)> end;
    };
    const std::vector<Case> cases{
        {"stop with a grace", [&](ChildRegistry&, std::optional<SupervisedChild>& c) { run_task(rt, c->stop(150ms)); }},
        {"stop without a grace", [&](ChildRegistry&, std::optional<SupervisedChild>& c) { run_task(rt, c->stop(0ms)); }},
        {"kill and drop the handle",
         [&](ChildRegistry&, std::optional<SupervisedChild>& c) {
             c->kill();
             c.reset();
         }},
        {"the registry at exit",
         [&](ChildRegistry& registry, std::optional<SupervisedChild>&) { run_task(rt, registry.stop_all(150ms)); }},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(pid_file);
        ChildRegistry registry;
        std::optional<SupervisedChild> child;
        child.emplace(start(rt, registry, shell(testing::setsid_sleeper(pid_file) + "exec sleep 1000")));
        const pid_t grandchild = testing::wait_for_pid_file(pid_file);
        ASSERT_GT(grandchild, 0) << c.road;
        c.end(registry, child);
        EXPECT_TRUE(testing::ends_or_is_killed(grandchild)) << c.road << ": the grandchild was left running";
        EXPECT_TRUE(eventually([&] { return registry.running().empty(); })) << c.road;
    }
}

TEST(SupervisedChild, AChildThatHeedsTermEndsWithinTheGrace) {
    Runtime rt(2, 1);
    ChildRegistry registry;
    SupervisedChild child = start(rt, registry, shell("exec sleep 30"));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(run_task(rt, child.stop(10s)).signal, SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_TRUE(gone(child.pid()));
}

TEST(SupervisedChild, EveryWaiterSeesTheExit) {
    Runtime rt(3, 1);
    ChildRegistry registry;
    ChildOptions options = shell("read line; exit 4");
    options.stdin_stream = ChildStream::pipe;
    SupervisedChild child = start(rt, registry, options);
    auto wait = [&] { return asio::co_spawn(asio::make_strand(rt.context()), child.wait_exit(), asio::use_future); };
    auto first = wait();
    auto second = wait();
    EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);
    child.stdin_pipe()->close();
    EXPECT_EQ(first.get().code, 4);
    EXPECT_EQ(second.get().code, 4);
    // One that comes after the end is answered at once.
    EXPECT_EQ(wait().get().code, 4);
    ASSERT_TRUE(child.exit_status().has_value());
    EXPECT_EQ(child.exit_status()->code, 4);
    // Ended but not yet reaped: still registered, until stop() reaps it.
    EXPECT_EQ(registry.running().size(), 1u);
    EXPECT_EQ(run_task(rt, child.stop()).code, 4);
    EXPECT_TRUE(gone(child.pid()));
    EXPECT_TRUE(registry.running().empty());
}

TEST(SupervisedChild, TheLastErrorLineIsKeptForErrorTexts) {
    Runtime rt(2, 1);
    struct Case {
        const char* command;
        const char* ignored_prefix;  // "" ignores nothing
        const char* want;
    };
    for (auto [command, ignored_prefix, want] : std::initializer_list<Case>{
             {"echo starting >&2; echo 'model not found' >&2; exit 2", "", "model not found"},
             {"printf 'no line break at the end' >&2", "", "no line break at the end"},
             {"echo real >&2; echo 'Warning: said at every start' >&2", "Warning:", "real"},
             {"echo only on the output", "", ""},
         }) {
        ChildRegistry registry;
        ChildErrorLog log;
        log.component = "test";
        log.prefix = "child: ";
        const std::string prefix = ignored_prefix;
        if (!prefix.empty()) log.ignore = [prefix](std::string_view line) { return line.starts_with(prefix); };
        SupervisedChild child = start(rt, registry, shell(command), log);
        run_task(rt, child.wait_exit());
        run_task(rt, child.wait_errors_closed());
        const std::string error = "The engine ended: " + child.last_error_line();
        EXPECT_EQ(child.last_error_line(), want) << command;
        EXPECT_EQ(error, std::string("The engine ended: ") + want) << command;
        run_task(rt, child.stop(0ms));
    }
}

TEST(SupervisedChild, DroppingTheHandleEndsTheGroupAndTheChildLeavesTheRegistry) {
    Runtime rt(2, 1);
    ChildRegistry registry;
    pid_t pid = -1;
    {
        SupervisedChild child = start(rt, registry, shell("sleep 30 & sleep 30"));
        pid = child.pid();
    }
    EXPECT_TRUE(testing::group_ends(pid));
    EXPECT_TRUE(eventually([&] { return registry.running().empty() && gone(pid); }));
}

TEST(ChildRegistry, StoppingTheRegistryLeavesNoChildRunning) {
    Runtime rt(2, 1);
    ChildRegistry registry;
    std::vector<SupervisedChild> children;
    std::vector<pid_t> pids;
    for (const char* command : {kIgnoresTerm, "exec sleep 30", "sleep 30 & sleep 30"}) {
        children.push_back(start(rt, registry, shell(command)));
        pids.push_back(children.back().pid());
    }
    // The TERM trap is set once its line is out.
    ASSERT_TRUE(eventually([&] { return children[0].last_error_line() == "oops"; }));
    EXPECT_EQ(registry.running(), pids);

    run_task(rt, registry.stop_all(150ms));
    EXPECT_TRUE(registry.running().empty());
    for (size_t i = 0; i < pids.size(); ++i) {
        EXPECT_TRUE(gone(pids[i])) << i;
        EXPECT_TRUE(testing::group_ends(pids[i])) << i;
        ASSERT_TRUE(children[i].exit_status().has_value()) << i;
    }
    EXPECT_EQ(children[0].exit_status()->signal, SIGKILL);
    EXPECT_EQ(children[1].exit_status()->signal, SIGTERM);
}

}  // namespace
}  // namespace velmora
