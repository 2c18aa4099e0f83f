// The task and workflow tools of parallel sub-agents working on the same list at once: every
// change stays, and ids stay unique even when all of them are made in the same millisecond.
// Also built on its own for the ThreadSanitizer build (tool_call_concurrency_tests).
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/brain_fixture.hpp"
#include "tools/agent/task_tools.hpp"

namespace velmora {
namespace {

constexpr uint64_t kNow = 1700000000000;
constexpr int kThreads = 8;
constexpr int kEach = 24;

// Runs body(thread, i) kEach times on each of kThreads threads, all let go at once.
template <class Body>
void on_many_threads(Body body) {
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            go.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) body(t, i);
        });
    for (auto& thread : threads) thread.join();
}

std::string entry_name(int thread, int i) { return std::to_string(thread) + "-" + std::to_string(i); }

// The names of the entries of every thread whose number `keep` accepts.
std::set<std::string> entry_names(bool (*keep)(int i)) {
    std::set<std::string> out;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            if (keep(i)) out.insert(entry_name(t, i));
    return out;
}

// The text members `key` of the entries of a stored list.
std::set<std::string> member_texts(const Json& list, const char* key) {
    std::set<std::string> out;
    for (const Json& entry : list) out.insert(json_string_member(entry, key).value_or("(none)"));
    return out;
}

using TaskListConcurrency = testing::BrainFixture;

TEST_F(TaskListConcurrency, TasksAddedFromManyThreadsAtOnceAllStayWithTheirOwnIds) {
    on_many_threads([&](int t, int i) { add_task_tool(state, Json{{"text", entry_name(t, i)}}, kNow); });

    const Json tasks = store->store_get("tasks");
    EXPECT_EQ(member_texts(tasks, "text"), entry_names([](int) { return true; }));
    EXPECT_EQ(member_texts(tasks, "id").size(), tasks.size()) << "two tasks share an id";
}

TEST_F(TaskListConcurrency, WorkflowsSavedAndDeletedFromManyThreadsLoseNothing) {
    // Each thread saves its own workflows and deletes every other one again.
    static_assert(kEach % 2 == 0, "every even one is deleted by the odd one after it");
    on_many_threads([&](int t, int i) {
        const std::string name = entry_name(t, i);
        save_workflow_tool(state, Json{{"name", name}, {"steps", Json::array({"step"})}}, kNow);
        if (i % 2) delete_workflow_tool(state, Json{{"name", entry_name(t, i - 1)}});
    });

    const Json workflows = store->store_get("workflows");
    EXPECT_EQ(member_texts(workflows, "name"), entry_names([](int i) { return i % 2 == 1; }));
    EXPECT_EQ(member_texts(workflows, "id").size(), workflows.size()) << "two workflows share an id";
}

}  // namespace
}  // namespace velmora
