// The cloud's record in the brain: the last call notice, resent to a panel opened soon after.
#include "cloud/cloud_state.hpp"

#include <chrono>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "brain/brain.hpp"
#include "platform/async/runtime.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "support/fake_view_host.hpp"
#include "support/ui_loop.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(CallNotice, IsResentUpToFortyFiveSecondsAndClearedAfter) {
    Runtime runtime{1};
    testing::UiLoop loop;
    testing::FakeViewHost views;
    auto store = std::make_shared<Store>(runtime.executor(), StoreArea{}, StoreArea{});
    AppState state{std::filesystem::path(), store, loop.ui(), views};
    auto brain = std::make_shared<Brain>(state, runtime);
    const auto at = std::chrono::steady_clock::now();
    const Json ring{{"type", "call_ring"}};
    brain->cloud->last_call_notice.with([&](std::optional<CallNotice>& slot) { slot = CallNotice{ring, at}; });
    EXPECT_EQ(take_recent_call_notice(*brain, at + 45s), ring);
    EXPECT_EQ(take_recent_call_notice(*brain, at + 45s), ring) << "sending it does not use it up";
    EXPECT_EQ(take_recent_call_notice(*brain, at + 45001ms), std::nullopt);
    EXPECT_EQ(take_recent_call_notice(*brain, at + 1s), std::nullopt) << "an old one is cleared";
}

}  // namespace
}  // namespace velmora
