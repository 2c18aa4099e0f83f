// The cloud's switches: the bridge client's start, keep, restart and stop, its port, the
// approval scope of remote requests, and the re-apply timer.
#include "cloud/cloud_switches.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brain/brain.hpp"
#include "cloud/cloud_state.hpp"
#include "support/brain_fixture.hpp"

namespace velmora {
namespace {

using CloudSwitches = testing::BrainFixture;
using Calls = std::vector<std::string>;

TEST_F(CloudSwitches, TheBridgeClientStartsKeepsRestartsAndStops) {
    write_local({{"settings", {{"bridgeEnabled", true}, {"bridgePort", 9234}}}});
    apply_bridge_setting(*brain);
    ASSERT_TRUE(log.wait_until([](const Calls& c) { return c == Calls{"bridge_start 1 9234"}; }));
    EXPECT_EQ(brain->cloud->bridge_port.load(), 9234u);
    EXPECT_EQ(bridge_generation(*brain), 1u);

    // The same port again (with another setting changed) keeps the running client.
    write_local({{"settings", {{"bridgeEnabled", true}, {"bridgePort", 9234}, {"theme", "dark"}}}});
    apply_bridge_setting(*brain);
    EXPECT_EQ(bridge_generation(*brain), 1u);

    write_local({{"settings", {{"bridgeEnabled", true}, {"bridgePort", 9240}}}});
    apply_bridge_setting(*brain);
    ASSERT_TRUE(log.wait_until([](const Calls& c) { return c.size() == 3; }));
    EXPECT_EQ(log.count("bridge_end 1"), 1u);
    EXPECT_EQ(log.count("bridge_start 2 9240"), 1u);
    EXPECT_EQ(brain->cloud->bridge_port.load(), 9240u);

    log.clear();
    write_local({{"settings", {{"bridgeEnabled", false}, {"bridgePort", 9240}}}});
    apply_bridge_setting(*brain);
    ASSERT_TRUE(log.wait_until([](const Calls& c) { return c.size() == 2; }));
    EXPECT_EQ(log.count("bridge_end 2"), 1u);
    EXPECT_EQ(log.count("bridge_status off"), 1u);
    EXPECT_EQ(brain->cloud->bridge_port.load(), 0u);
    EXPECT_EQ(bridge_generation(*brain), 3u);

    // Stopping what is not running still reports "off" and moves the generation on.
    log.clear();
    apply_bridge_setting(*brain);
    EXPECT_EQ(log.calls(), Calls{"bridge_status off"});
    EXPECT_EQ(bridge_generation(*brain), 4u);
}

TEST_F(CloudSwitches, ConcurrentBridgeAppliesLeaveExactlyOneClient) {
    write_local({{"settings", {{"bridgeEnabled", true}, {"bridgePort", 9300}}}});
    std::vector<std::thread> appliers;
    for (int i = 0; i < 4; ++i) appliers.emplace_back([&] { apply_bridge_setting(*brain); });
    for (auto& t : appliers) t.join();
    ASSERT_TRUE(log.wait_until([](const Calls& c) { return c.size() == 1; }));
    EXPECT_EQ(log.calls(), Calls{"bridge_start 1 9300"});
}

TEST(BridgePort, IsReadAsAJavaScriptNumberWithinTheValidRange) {
    struct Case {
        const char* settings;
        uint16_t want;
    };
    for (const auto& [in, want] : std::initializer_list<Case>{
             {R"({})", 9234},
             {R"({"bridgePort":9240})", 9240},
             {R"({"bridgePort":"9241"})", 9241},
             {R"({"bridgePort":"9300"})", 9300},
             {R"({"bridgePort":1.9})", 1},
             {R"({"bridgePort":70000})", 9234},
             {R"({"bridgePort":9242.9})", 9242},
             {R"({"bridgePort":1})", 1},
             {R"({"bridgePort":65535})", 65535},
             {R"({"bridgePort":65536})", 9234},
             {R"({"bridgePort":0})", 9234},
             {R"({"bridgePort":0.5})", 9234},
             {R"({"bridgePort":-5})", 9234},
             {R"({"bridgePort":"abc"})", 9234},
             {R"({"bridgePort":null})", 9234},
             {R"({"bridgePort":[]})", 9234},
         }) {
        EXPECT_EQ(bridge_port(*parse_json(in)), want) << in;
    }
}

TEST_F(CloudSwitches, TheApprovalScopeIsAnyTextElseAll) {
    struct Case {
        Json scope;
        const char* want;
    };
    for (const auto& [scope, want] : std::vector<Case>{{"own", "own"}, {"", ""}, {5, "all"}, {nullptr, "all"}}) {
        write_local({{"settings", {{"remoteApprovalScope", scope}}}});
        apply_remote_approval_scope(*brain);
        EXPECT_EQ(brain->cloud->approval_scope.copy(), want) << dump_json(scope);
    }
}

TEST_F(CloudSwitches, TheReapplyTimerFiresFirstAfterOnePeriod) {
    constexpr auto kPeriod = std::chrono::milliseconds(40);
    auto stop = std::make_shared<StopSignal>(runtime.executor());
    const auto started = std::chrono::steady_clock::now();
    auto looping = start_until(reapply_link_settings_loop(brain, kPeriod), stop);

    ASSERT_TRUE(log.wait_until([](const Calls& c) { return c.size() >= 4; }));
    stop->fire();
    looping.get();

    const auto entries = log.entries();
    EXPECT_EQ(entries[0].call, "bridge_status off");
    EXPECT_EQ(entries[1].call, "remote_sync scope=all");
    EXPECT_EQ(entries[2].call, "bridge_status off");
    EXPECT_EQ(entries[3].call, "remote_sync scope=all");
    EXPECT_GE(entries[0].at - started, kPeriod) << "the tick at the start is passed over";
    EXPECT_GE(entries[2].at - started, 2 * kPeriod);
}

}  // namespace
}  // namespace velmora
