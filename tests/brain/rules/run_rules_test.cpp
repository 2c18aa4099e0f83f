// The rules a tool call is decided by: mode, then the agent's own list, then the site choices,
// read afresh from the store each time.
#include "brain/rules/run_rules.hpp"

#include <gtest/gtest.h>

#include "brain/brain.hpp"
#include "support/brain_fixture.hpp"

namespace velmora {
namespace {

using testing::BrainFixture;
using A = PermissionAction;

TEST_F(BrainFixture, SiteChoicesComeLastAndWinOverTheAgentsRules) {
    write_local({{"sitePermissions", {{"shop.example", "blocked"}, {"docs.example", "auto"}, {"mail.example", "ask"}}}});
    struct Case {
        RuleAgent agent;
        const char* tool;
        const char* site;
        A want;
    };
    for (const auto& [agent, tool, site, want] : std::vector<Case>{
             {RuleAgent::no_agent(), "click", "news.example", A::ask},     // mode "ask" asks before acting
             {RuleAgent::no_agent(), "read_page", "news.example", A::allow},
             {RuleAgent::no_agent(), "read_page", "shop.example", A::deny},
             {RuleAgent::no_agent(), "click", "docs.example", A::allow},
             {RuleAgent::no_agent(), "fill", "mail.example", A::ask},
             {RuleAgent::no_agent(), "read_page", "mail.example", A::allow},
             {RuleAgent::named_agent("Plan"), "click", "news.example", A::deny},  // plan never acts
             {RuleAgent::named_agent("Plan"), "click", "docs.example", A::allow},
             {RuleAgent::named_agent("nobody"), "click", "news.example", A::ask},
         }) {
        EXPECT_EQ(match_permission(permission_rules(*brain, agent), tool, site), want) << tool << " on " << site;
    }
}

TEST_F(BrainFixture, TheCurrentRunsAgentSuppliesTheAgentRules) {
    EXPECT_EQ(match_permission(permission_rules(*brain, RuleAgent::current_run()), "click", "x.example"), A::ask);
    ASSERT_TRUE(try_begin_busy(*brain));
    set_run_identity(*brain, "c1", "plan", nullptr);
    EXPECT_EQ(match_permission(permission_rules(*brain, RuleAgent::current_run()), "click", "x.example"), A::deny);
    end_run(*brain);
}

TEST_F(BrainFixture, AnAgentKeyedWithSpacesKeepsItsOwnRules) {
    // The catalogue names it "foo" and shows " Foo "; the run may record either.
    write_local({{"config", {{"agent", {{" Foo ", {{"mode", "primary"}, {"permission", {{"navigate", "deny"}}}}}}}}},
                 {"settings", {{"permissionMode", "auto"}}}});
    for (const char* name : {" Foo ", "Foo", "foo"}) {
        const auto rules = permission_rules(*brain, RuleAgent::named_agent(name));
        EXPECT_EQ(match_permission(rules, "navigate", "x.example"), A::deny) << "'" << name << "'";
        EXPECT_EQ(match_permission(rules, "click", "x.example"), A::allow) << "'" << name << "'";
    }
    ASSERT_TRUE(try_begin_busy(*brain));
    set_run_identity(*brain, "c1", " Foo ", nullptr);
    EXPECT_EQ(match_permission(permission_rules(*brain, RuleAgent::current_run()), "navigate", "x.example"), A::deny);
    end_run(*brain);
}

TEST_F(BrainFixture, WithoutAnAgentTheUsersPermissionValueApplies) {
    write_local({{"config", {{"permission", {{"navigate", "deny"}}}}}, {"settings", {{"permissionMode", "auto"}}}});
    const auto rules = permission_rules(*brain, RuleAgent::no_agent());
    EXPECT_EQ(match_permission(rules, "navigate", "x.example"), A::deny);
    EXPECT_EQ(match_permission(rules, "click", "x.example"), A::allow);
}

TEST(SitePermissionRules, OnlyTheThreeChoicesGiveRules) {
    EXPECT_EQ(site_permission_rules(*parse_json(R"({"a":"auto","b":"sometimes","c":3,"d":{"x":"deny"}})")).size(), 1u);
    EXPECT_EQ(site_permission_rules(*parse_json(R"({"h":"ask"})")).size(), 9u);
    EXPECT_TRUE(site_permission_rules(*parse_json(R"("auto")")).empty());
    // An array's entries are keyed by their index.
    const auto rules = site_permission_rules(*parse_json(R"(["blocked"])"));
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].site, "0");
    EXPECT_EQ(rules[0].action, A::deny);
}

TEST(OsAutomationMode, TextsStandFalsyIsAskOtherwiseAuto) {
    struct Case {
        const char* settings;
        const char* want;
    };
    for (const auto& [in, want] : std::initializer_list<Case>{
             {R"({})", "ask"}, {R"({"osAutomation":""})", "ask"}, {R"({"osAutomation":false})", "ask"},
             {R"({"osAutomation":0})", "ask"}, {R"({"osAutomation":"off"})", "off"},
             {R"({"osAutomation":"auto"})", "auto"}, {R"({"osAutomation":true})", "auto"},
             {R"({"osAutomation":2})", "auto"}, {R"({"osAutomation":{}})", "auto"},
         }) {
        EXPECT_EQ(os_automation_mode(*parse_json(in)), want) << in;
    }
}

// The gates of requests from outside read the same setting apart from the agent's: a value that
// is not a text asks there, so a true or a 1 never lets the account or a bridge program act
// unasked.
TEST(OsAutomationMode, TheOutsideGatesReadEveryValueThatIsNoTextAsAsk) {
    struct Case {
        const char* settings;
        const char* agent;
        const char* outside;
    };
    for (const auto& [in, agent, outside] : std::initializer_list<Case>{
             {R"({})", "ask", "ask"},
             {R"({"osAutomation":"auto"})", "auto", "auto"},
             {R"({"osAutomation":"off"})", "off", "off"},
             {R"({"osAutomation":"Off"})", "Off", "Off"},
             {R"({"osAutomation":""})", "ask", ""},
             {R"({"osAutomation":true})", "auto", "ask"},
             {R"({"osAutomation":1})", "auto", "ask"},
             {R"({"osAutomation":{}})", "auto", "ask"},
             {R"({"osAutomation":["auto"]})", "auto", "ask"},
             {R"({"osAutomation":false})", "ask", "ask"},
             {R"({"osAutomation":null})", "ask", "ask"},
         }) {
        EXPECT_EQ(os_automation_mode(*parse_json(in)), agent) << in;
        EXPECT_EQ(os_automation_outside_mode(*parse_json(in)), outside) << in;
    }
}

}  // namespace
}  // namespace velmora
