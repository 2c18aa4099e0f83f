#pragma once
// The shell's state and command layer without a toolkit: the standard views in a FakeViewHost,
// a private main context as the UI thread, a small runtime, and helpers that dispatch a page
// call the way the shell does and wait for its reply. The command table starts empty: a fixture
// registers the commands it tests with their services (`add_*_commands(commands, ...)`).
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/access_check.hpp"
#include "platform/async/runtime.hpp"
#include "shell/app_state.hpp"
#include "shell/ipc/commands.hpp"
#include "support/fake_view_host.hpp"
#include "support/ui_loop.hpp"

namespace velmora::testing {

struct ReplySlot {
    std::optional<Result<Json>> result;
    bool done() const { return result.has_value(); }
};

class ShellFixture : public ::testing::Test {
protected:
    explicit ShellFixture(std::shared_ptr<Store> store = nullptr, CommandTable table = {})
        : state(std::filesystem::path(), std::move(store), loop.ui(), views),
          commands(std::move(table)),
          ctx(state, runtime, commands, access_grants()) {
        views.add_standard_views();
        views.set_ui_thread(std::this_thread::get_id());
    }

    // Dispatches as the shell does for a call from `label`; the slot fills when the reply comes.
    std::shared_ptr<ReplySlot> start_call(const std::string& label, const std::string& name, Json args = Json::object()) {
        auto slot = std::make_shared<ReplySlot>();
        dispatch_command(ctx, label, name, std::move(args), [slot](Result<Json> r) { slot->result = std::move(r); });
        return slot;
    }

    Result<Json> call(const std::string& label, const std::string& name, Json args = Json::object()) {
        auto slot = start_call(label, name, std::move(args));
        EXPECT_TRUE(loop.run_until([&] { return slot->done(); })) << name << " never replied";
        if (!slot->done()) return fail("no reply");
        loop.drain();  // let the events the command posted reach the views
        return *slot->result;
    }

    // Order matters for teardown: the runtime is joined before the state its tasks use goes.
    UiLoop loop;
    FakeViewHost views;
    AppState state;
    Runtime runtime{2};
    CommandTable commands;
    CommandContext ctx;
};

}  // namespace velmora::testing
