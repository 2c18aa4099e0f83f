// The settings watcher: which store change re-applies what, the re-decision of waiting
// confirmations and the agent list.
#include "brain/watcher.hpp"

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "brain/brain.hpp"
#include "support/brain_fixture.hpp"

namespace velmora {
namespace {

using testing::BrainFixture;
using Calls = std::vector<std::string>;

struct WatcherFixture : BrainFixture {
    // Writes the items and hands back the change the store published for them, as the watcher
    // would receive it.
    StoreChange write_and_take_change(const std::string& area, const Json& items) {
        auto receiver = store->subscribe();
        store->store_write_area(area, items);
        auto change = receiver.try_recv();
        EXPECT_TRUE(change.has_value()) << "the write changed nothing: " << dump_json(items);
        return change.value_or(StoreChange{area, std::make_shared<const Json>(Json::object())});
    }

    void handle(StoreChange change) { run_task(on_settings_changed(brain, std::move(change))); }

    OneShotReceiver<ConfirmAnswer> add_pending(const std::string& id, const std::string& tool, const std::string& host,
                                               ConfirmOrigin origin = ConfirmOrigin::site_rules) {
        auto [sender, receiver] = make_oneshot<ConfirmAnswer>(runtime.executor());
        Json request = {{"type", "confirm"}, {"id", id}, {"action", {{"name", tool}}}, {"host", host}};
        brain->confirmations.with([&](PendingConfirmations& c) {
            return c.insert(id, PendingConfirmation{std::move(request), std::move(sender), origin});
        });
        return std::move(receiver);
    }

    std::vector<std::string> pending_ids() {
        std::vector<std::string> ids;
        for (const auto& p : pending_confirmation_list(*brain)) ids.push_back(p.id);
        return ids;
    }

    // Approvals as the watcher announced them, "id=true" or "id=false", in order.
    std::vector<std::string> answers() {
        std::vector<std::string> out;
        for (const auto& e : mirror->of_type("confirm_resolved"))
            out.push_back(e["id"].get<std::string>() + "=" + (e["approved"].get<bool>() ? "true" : "false"));
        return out;
    }
};

// A change set that only names the keys, as a change of those keys would.
StoreChange change_of(std::string area, std::initializer_list<const char*> keys) {
    Json changes = Json::object();
    for (const char* k : keys) changes[k] = {{"newValue", 1}};
    return StoreChange{std::move(area), std::make_shared<const Json>(std::move(changes))};
}

TEST_F(WatcherFixture, EachChangedKeyReappliesWhatItTouchesInOrder) {
    // The approval scope is recorded by the remote-control fake, so its row shows that the scope
    // was applied before remote control was synced.
    write_local({{"settings", {{"remoteApprovalScope", "own"}}}});
    struct Case {
        StoreChange change;
        Calls want;
        bool agents;
    };
    const std::vector<Case> cases = {
        {change_of("local", {"settings"}), {"bridge_status off", "remote_sync scope=own", "webhook_triggers"}, false},
        {change_of("local", {"cloudSession"}), {"remote_sync scope=own"}, false},
        {change_of("local", {"agents"}), {}, true},
        {change_of("local", {"activeAgent"}), {}, true},
        {change_of("local", {"config"}), {}, true},
        {change_of("local", {"sitePermissions"}), {}, false},
        {change_of("local", {"workflowGraphs"}), {"schedule_triggers", "webhook_triggers"}, false},
        {change_of("local", {"workflowGraphs", "settings"}),
         {"bridge_status off", "remote_sync scope=own", "schedule_triggers", "webhook_triggers", "webhook_triggers"},
         false},
        {change_of("local", {"mcpServers"}), {"mcp_sync"}, false},
        {change_of("local", {"mcpAuth:files"}), {"mcp_sync"}, false},
        {change_of("local", {"mcpAuth"}), {}, false},
        {change_of("local", {"bridgeStatus", "conversations"}), {}, false},
        {change_of("session", {"settings", "agents", "mcpServers", "workflowGraphs"}), {}, false},
    };
    for (const auto& c : cases) {
        log.clear();
        mirror->clear();
        handle(c.change);
        EXPECT_EQ(log.calls(), c.want) << dump_json(*c.change.changes) << " in " << c.change.area;
        EXPECT_EQ(mirror->of_type("agents").size(), c.agents ? 1u : 0u) << dump_json(*c.change.changes);
    }
}

TEST_F(WatcherFixture, TheWatcherHandlesEveryStoreChangeOfItsOwn) {
    auto stop = std::make_shared<StopSignal>(runtime.executor());
    auto watching = start_until(watch_store_changes(brain, store->subscribe()), stop);

    write_local({{"settings", {{"theme", "dark"}}}});
    ASSERT_TRUE(log.wait_until([](const Calls& c) { return !c.empty() && c.back() == "webhook_triggers"; }));
    EXPECT_EQ(log.calls(), (Calls{"bridge_status off", "remote_sync scope=all", "webhook_triggers"}));
    EXPECT_TRUE(mirror->of_type("agents").empty()) << "a theme change does not touch the agent list";

    store->store_write_area("session", {{"settings", {{"theme", "light"}}}});
    write_local({{"mcpServers", Json::array()}});
    ASSERT_TRUE(log.wait_until([](const Calls& c) { return !c.empty() && c.back() == "mcp_sync"; }));
    EXPECT_EQ(log.count("bridge_status off"), 1u) << "a change of the session area is ignored";

    stop->fire();
    watching.get();
}

TEST_F(WatcherFixture, ASiteChoiceDecidesTheQuestionsWaitingOnThatSite) {
    struct Case {
        const char* choice;
        std::vector<std::string> answers;
        bool still_pending;
    };
    for (const auto& [choice, want, still_pending] : std::vector<Case>{
             {"auto", {"q=true"}, false},
             {"ask", {}, true},
             {"blocked", {"q=false"}, false},
         }) {
        mirror->clear();
        write_local({{"sitePermissions", Json::object()}});
        auto waiter = add_pending("q", "click", "shop.example");
        handle(write_and_take_change("local", {{"sitePermissions", {{"shop.example", choice}}}}));
        EXPECT_EQ(answers(), want) << choice;
        EXPECT_EQ(!pending_ids().empty(), still_pending) << choice;
        request_stop(*brain);  // clears what is left for the next row
    }
}

TEST_F(WatcherFixture, OsAutomationDecidesWaitingSystemActionsButNeverScreenShares) {
    struct Case {
        const char* mode;
        std::vector<std::string> answers;
    };
    for (const auto& [mode, want] : std::vector<Case>{{"auto", {"sys=true"}}, {"off", {"sys=false"}}, {"ask", {}}}) {
        mirror->clear();
        write_local({{"settings", {{"osAutomation", "ask"}, {"theme", "dark"}}}});
        add_pending("sys", "run_command", "system", ConfirmOrigin::system_gate);
        add_pending("screen", "share_screen", "system", ConfirmOrigin::system_gate);
        // "ask" to "ask" is no change of the setting, so the write must change something else.
        handle(write_and_take_change("local", {{"settings", {{"osAutomation", mode}, {"theme", "light"}}}}));
        EXPECT_EQ(answers(), want) << mode;
        const auto left = pending_ids();
        EXPECT_NE(std::find(left.begin(), left.end(), "screen"), left.end()) << mode;
        request_stop(*brain);
    }
}

TEST_F(WatcherFixture, OnlyTheExactOsAutomationTextsDecideAWaitingSystemAction) {
    // Any other spelling or text keeps asking, as the gate itself does.
    for (const char* mode : {"Off", "ASK", "Auto", "always", ""}) {
        mirror->clear();
        write_local({{"settings", {{"osAutomation", "ask"}, {"theme", "dark"}}}});
        add_pending("sys", "run_command", "system", ConfirmOrigin::system_gate);
        handle(write_and_take_change("local", {{"settings", {{"osAutomation", mode}, {"theme", "light"}}}}));
        EXPECT_TRUE(answers().empty()) << mode;
        EXPECT_EQ(pending_ids(), std::vector<std::string>{"sys"}) << mode;
        request_stop(*brain);
    }
}

TEST_F(WatcherFixture, AWebSiteNamedSystemIsDecidedByTheSiteRulesNotByOsAutomation) {
    // A tool call on the host "system" (http://system/) is a rule question like any other.
    write_local({{"settings", {{"osAutomation", "ask"}, {"permissionMode", "ask"}}}, {"sitePermissions", Json::object()}});
    add_pending("page", "click", "system");
    handle(write_and_take_change("local", {{"settings", {{"osAutomation", "auto"}, {"permissionMode", "ask"}}}}));
    EXPECT_TRUE(answers().empty());
    handle(write_and_take_change("local", {{"sitePermissions", {{"system", "blocked"}}}}));
    EXPECT_EQ(answers(), std::vector<std::string>{"page=false"});
}

TEST_F(WatcherFixture, ChangingThePermissionModeRedecidesWaitingPageActions) {
    struct Case {
        const char* from;
        const char* to;
        std::vector<std::string> answers;
    };
    // Under "ask" a click is asked about; any other mode allows every tool unless a later rule
    // says otherwise, and a site set to "blocked" still refuses.
    for (const auto& [from, to, want] : std::vector<Case>{
             {"ask", "auto", {"click=true", "blocked=false"}},
             {"auto", "ask", {"blocked=false"}},
         }) {
        mirror->clear();
        write_local({{"settings", {{"permissionMode", from}, {"osAutomation", "ask"}}},
                     {"sitePermissions", {{"bad.example", "blocked"}}}});
        add_pending("click", "click", "shop.example");
        add_pending("blocked", "fill", "bad.example");
        add_pending("sys", "run_command", "system", ConfirmOrigin::system_gate);  // governed by osAutomation, not by the mode
        add_pending("remote", "click", "shop.example", ConfirmOrigin::outside);
        handle(write_and_take_change("local", {{"settings", {{"permissionMode", to}, {"osAutomation", "ask"}}}}));
        EXPECT_EQ(answers(), want) << from << " to " << to;
        const auto left = pending_ids();
        EXPECT_NE(std::find(left.begin(), left.end(), "sys"), left.end());
        EXPECT_NE(std::find(left.begin(), left.end(), "remote"), left.end()) << "a request from outside stays";
        request_stop(*brain);
    }
}

TEST_F(WatcherFixture, AConfirmationWhoseOriginWasLeftUnsetIsNeverAnsweredBySettings) {
    static_assert(!std::is_default_constructible_v<PendingConfirmation>, "every creator names the origin");
    static_assert(ConfirmOrigin{} == ConfirmOrigin::outside, "an unset origin fails closed");
    EXPECT_EQ(PendingConfirmationInfo{}.origin, ConfirmOrigin::outside);
    write_local({{"settings", {{"osAutomation", "ask"}, {"permissionMode", "ask"}}}, {"sitePermissions", Json::object()}});
    add_pending("unset-sys", "run_command", "system", ConfirmOrigin{});
    add_pending("unset-page", "click", "shop.example", ConfirmOrigin{});
    handle(write_and_take_change("local", {{"settings", {{"osAutomation", "auto"}, {"permissionMode", "auto"}}}}));
    handle(write_and_take_change("local", {{"sitePermissions", {{"*", "auto"}}}}));
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"unset-sys", "unset-page"}));
}

TEST_F(WatcherFixture, AnUnrelatedSettingsWriteAnswersNothing) {
    // Everything would allow these questions now, yet only a change of what governs them may
    // answer them: a theme toggle must not approve a pending command.
    write_local({{"settings", {{"osAutomation", "auto"}, {"permissionMode", "auto"}, {"theme", "dark"}}},
                 {"sitePermissions", {{"shop.example", "auto"}}}});
    auto sys = add_pending("sys", "run_command", "system", ConfirmOrigin::system_gate);
    auto click = add_pending("click", "click", "shop.example");
    handle(write_and_take_change(
        "local", {{"settings", {{"osAutomation", "auto"}, {"permissionMode", "auto"}, {"theme", "light"}}}}));
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"sys", "click"}));
}

TEST_F(WatcherFixture, QuestionsFromOutsideThisComputerAreLeftToTheUser) {
    write_local({{"settings", {{"osAutomation", "ask"}}}, {"sitePermissions", Json::object()}});
    add_pending("remote-cmd", "run_command", "system", ConfirmOrigin::outside);
    add_pending("folder", "share_folder", "laptop.local", ConfirmOrigin::outside);
    add_pending("local-cmd", "run_command", "system", ConfirmOrigin::system_gate);

    handle(write_and_take_change("local", {{"settings", {{"osAutomation", "auto"}}}}));
    handle(write_and_take_change("local", {{"sitePermissions", {{"*", "auto"}}}}));
    EXPECT_EQ(answers(), std::vector<std::string>{"local-cmd=true"});
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"remote-cmd", "folder"}));
}

TEST_F(WatcherFixture, TheAgentListPutsTheDefaultFirstThenSortsByLabel) {
    struct Case {
        Json config;
        Json agents;
        Json active;
        std::vector<std::string> names;
        const char* want_active;
    };
    const Json user_agents = Json::array({
        {{"name", "Zeta"}, {"mode", "primary"}},
        {{"name", "alpha"}, {"mode", "primary"}},
        {{"name", "Beta"}, {"mode", "primary"}},
        {{"name", "Hidden"}, {"mode", "primary"}, {"hidden", true}},
        {{"name", "helper"}},  // a sub-agent by default
    });
    const std::vector<Case> cases = {
        {nullptr, nullptr, nullptr, {"build", "plan"}, "build"},
        {nullptr, nullptr, "plan", {"build", "plan"}, "plan"},
        {nullptr, nullptr, "general", {"build", "plan"}, "build"},
        {{{"default_agent", "plan"}}, nullptr, nullptr, {"plan", "build"}, "plan"},
        {nullptr, user_agents, nullptr, {"build", "alpha", "Beta", "plan", "Zeta"}, "build"},
        {nullptr, user_agents, "beta", {"build", "alpha", "Beta", "plan", "Zeta"}, "Beta"},
    };
    for (const auto& c : cases) {
        const AgentsConfig cfg = agents_config_from_values(Json(), c.config, c.agents, Json());
        const Json event = agent_list_event(cfg, c.active);
        std::vector<std::string> names;
        for (const auto& entry : event["list"]) names.push_back(entry["name"].get<std::string>());
        EXPECT_EQ(names, c.names) << dump_json(c.config) << " " << dump_json(c.agents);
        EXPECT_EQ(event["active"], c.want_active) << dump_json(c.active);
    }

    const Json event = agent_list_event(agents_config_from_values(Json(), Json(), Json(), Json()), Json());
    ASSERT_FALSE(event["list"].empty());
    EXPECT_EQ(dump_json(event).substr(0, 40), R"({"type":"agents","list":[{"name":"build")");
    const Json& first = event["list"][0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "color", "native"}));
    EXPECT_EQ(first["native"], true);
}

}  // namespace
}  // namespace velmora
