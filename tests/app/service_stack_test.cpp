#include "app/service_stack.hpp"

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The names of the entries that stopped, in the order they did.
struct StopLog {
    std::mutex mutex;
    std::vector<std::string> names;
    void add(const std::string& name) {
        std::lock_guard lock(mutex);
        names.push_back(name);
    }
};

Task<void> stop_later(StopLog& log, std::string name, std::chrono::milliseconds after) {
    co_await sleep_for(after);
    log.add(name);
}

Task<void> throw_after(std::chrono::milliseconds after) {
    co_await sleep_for(after);
    throw std::runtime_error("the service was gone already");
}

// What set-up pushes, step by step; a set-up that fails at a step has pushed the ones before it.
void push_step(ServiceStack& stack, StopLog& log, const std::string& name) {
    if (name.starts_with("async ")) {
        stack.push_coroutine(name, [&log, name] { return stop_later(log, name, 1ms); }, 5s);
    } else {
        stack.push(name, [&log, name] { log.add(name); });
    }
}

TEST(ServiceStack, EntriesStopInReverseOrderAndAFailedSetUpStopsOnlyWhatItPushed) {
    Runtime rt(2, 1);
    const std::vector<std::string> steps{"store", "async children", "mcp", "brain", "async avatar"};
    struct Case {
        size_t failed_at;  // steps.size(): the set-up went through
        std::vector<std::string> want;
    };
    for (const auto& [failed_at, want] : std::initializer_list<Case>{
             {5, {"async avatar", "brain", "mcp", "async children", "store"}},
             {3, {"mcp", "async children", "store"}},
             {1, {"store"}},
             {0, {}},
         }) {
        ServiceStack stack(rt.executor());
        StopLog log;
        for (size_t i = 0; i < failed_at; ++i) push_step(stack, log, steps[i]);
        EXPECT_EQ(stack.names(), std::vector<std::string>(steps.begin(), steps.begin() + failed_at)) << failed_at;
        stack.stop_all();
        EXPECT_EQ(log.names, want) << failed_at;
        EXPECT_TRUE(stack.names().empty()) << failed_at;
        // Stopped once: a second exit stops nothing again.
        stack.stop_all();
        EXPECT_EQ(log.names, want) << failed_at;
    }
}

TEST(ServiceStack, AStopThatThrowsOrHangsDoesNotKeepTheOthersFromStopping) {
    Runtime rt(2, 1);
    ServiceStack stack(rt.executor());
    StopLog log;
    stack.push("first", [&log] { log.add("first"); });
    stack.push("throws", [] { throw std::runtime_error("the service was gone already"); });
    stack.push_coroutine("throws later", [] { return throw_after(1ms); }, 5s);
    stack.push_coroutine("hangs", [&log] { return stop_later(log, "hangs", 30s); }, 50ms);
    stack.push_coroutine("last", [&log] { return stop_later(log, "last", 1ms); }, 5s);
    const auto started = std::chrono::steady_clock::now();
    stack.stop_all();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(log.names, (std::vector<std::string>{"last", "first"}));
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace velmora
