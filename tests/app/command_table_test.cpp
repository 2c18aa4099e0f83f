// The program's command table against the list of application commands, both ways: nothing is
// registered that no page or native caller knows of, and every application command is either
// registered or named here as not built yet.
#include "app/command_table.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cloud/cloud_account.hpp"
#include "config/access_check.hpp"
#include "local_engine/engine_state.hpp"
#include "platform/desktop/clipboard.hpp"
#include "providers/context.hpp"
#include "providers/live/avatar_live.hpp"
#include "providers/live/avatar_sessions.hpp"
#include "shares/shares.hpp"
#include "shell/app_state.hpp"
#include "shell/desktop/desktop_commands.hpp"
#include "support/null_desktop.hpp"
#include "support/browser_fakes.hpp"
#include "support/fake_view_host.hpp"

namespace velmora {
namespace {

// Application commands whose bodies belong to subsystems that are not built yet.
const std::set<std::string> kNotBuiltYet = {
};


struct CommandTableFixture : testing::BrowserFixture {
    testing::NullDesktop desktop;
    AvatarSessions avatar_sessions;
    ProviderContext providers{HttpClient::create().value()};
    UiQueue ui;
    Clipboard clipboard{ui};
    AvatarLive avatar_live{io.get_executor(), avatar_sessions, providers, {}, {}};
    Runtime runtime{1};
    testing::FakeViewHost views;
    AppState state{{}, std::make_shared<Store>(runtime.executor(), StoreArea{}, StoreArea{}), ui, views};
    std::shared_ptr<CloudAccount> cloud = std::make_shared<CloudAccount>(state, runtime, providers.client());
    ChildRegistry children;
    std::shared_ptr<LocalEngineState> engine =
        std::make_shared<LocalEngineState>(state, runtime, children, std::filesystem::temp_directory_path());
    std::shared_ptr<Shares> shares = std::make_shared<Shares>(runtime, *state.store, [](Json) {},
                                                              [](ApprovalPrompt) -> Task<bool> { co_return false; });
    CommandTable table = build_command_table(
        CommandOwners{store, browser, desktop, avatar_sessions, providers, clipboard, &avatar_live, cloud, engine, shares});
    std::set<std::string> registered() {
        const auto names = table.names();
        return {names.begin(), names.end()};
    }
};

TEST_F(CommandTableFixture, EveryRegisteredCommandIsAnApplicationCommand) {
    const auto known = application_commands();
    for (const auto& name : registered())
        EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name << " is not an application command";
}

TEST_F(CommandTableFixture, EveryApplicationCommandIsRegisteredOrNotBuiltYet) {
    const auto names = registered();
    for (auto name : application_commands()) {
        const std::string n(name);
        const bool is_registered = names.count(n) != 0;
        const bool not_built = kNotBuiltYet.count(n) != 0;
        EXPECT_TRUE(is_registered || not_built) << n << " is neither registered nor listed as not built yet";
        EXPECT_FALSE(is_registered && not_built) << n << " is registered: take it off the not-built list";
    }
}

}  // namespace
}  // namespace velmora
