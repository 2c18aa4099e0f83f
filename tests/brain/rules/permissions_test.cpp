#include "brain/rules/permissions.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using A = PermissionAction;

Json parse(const char* text) { return parse_json(text).value(); }

PermissionRule rule(const char* tool, const char* site, A action) { return new_permission_rule(tool, site, action); }

std::string dump(const PermissionRules& rules) { return dump_json(permission_rules_to_json(rules)); }

TEST(Globs, MatchWithoutRegardToLetterCase) {
    struct Case { const char* pattern; const char* text; bool want; };
    for (auto [pattern, text, want] : std::initializer_list<Case>{
             {"*", "", true}, {"*", "anything\nat all", true}, {"click", "click", true}, {"click", "CLICK", true},
             {"click", "click_at", false}, {"click*", "click_at", true}, {"*_tab", "close_tab", true},
             {"*_tab", "tabs", false}, {"?", "a", true}, {"?", "", false}, {"?", "ab", false}, {"?", "\n", false},
             {"a?c", "aXc", true}, {"a?c", "a\nc", false}, {"*.example.com", "mail.example.com", true},
             {"*.example.com", "example.com", false}, {"*.EXAMPLE.com", "Mail.Example.COM", true},
             {"*example.com", "badexample.com", true}, {"https://*/login", "https://a.b/login", true},
             {"a*b*c", "aXXbYYc", true}, {"a*b*c", "aXXbYY", false}, {"**", "x", true}, {"", "", true},
             {"", "x", false}, {"ÉCOLE*", "école.fr", true}, {"a.c", "abc", false}, {"[ab]", "a", false},
             {"[ab]", "[ab]", true}})
        EXPECT_EQ(glob_match(pattern, text), want) << pattern << " ~ " << text;
}

TEST(Globs, LongHostilePatternsStayFast) {
    const std::string pattern = std::string(200, '*') + "b";
    EXPECT_FALSE(glob_match(pattern, std::string(5000, 'a')));
}

TEST(PermissionMatching, LastMatchingRuleDecides) {
    const PermissionRules rules = {
        rule("*", "*", A::allow),
        rule("click", "*", A::ask),
        rule("click", "*.bank.example", A::deny),
        rule("navigate", "*", A::deny),
        rule("nav*", "docs.example", A::allow),
    };
    struct Case { const char* tool; const char* site; A want; };
    for (auto [tool, site, want] : std::initializer_list<Case>{
             {"read_page", "news.example", A::allow}, {"click", "news.example", A::ask},
             {"Click", "www.bank.example", A::deny}, {"click", "bank.example", A::ask},
             {"navigate", "docs.example", A::allow}, {"navigate", "DOCS.example", A::allow},
             {"navigate", "other.example", A::deny}, {"navigate", "system", A::deny}})
        EXPECT_EQ(match_permission(rules, tool, site), want) << tool << " @ " << site;
    EXPECT_EQ(match_permission({}, "click", "x"), A::ask);
    EXPECT_EQ(match_permission({rule("fill", "*", A::allow)}, "click", "x"), A::ask);
}

TEST(PermissionActions, OnlyTheExactLowerCaseWords) {
    EXPECT_EQ(parse_permission_action("allow"), A::allow);
    EXPECT_EQ(parse_permission_action("ask"), A::ask);
    EXPECT_EQ(parse_permission_action("deny"), A::deny);
    for (const char* text : {"Allow", " allow", "allow ", "DENY", "", "yes"})
        EXPECT_FALSE(parse_permission_action(text)) << '"' << text << '"';
}

TEST(PermissionValues, BuildRulesInSourceOrder) {
    struct Case { const char* value; const char* want; };
    for (auto [value, want] : std::initializer_list<Case>{
             {R"("ask")", R"([{"tool":"*","site":"*","action":"ask"}])"},
             {R"("maybe")", "[]"},
             {"3", "[]"},
             {"null", "[]"},
             {"{}", "[]"},
             {R"({"click": "deny", "fill": 1, "navigate": {"*": "ask", "*.docs.example": "allow", "x": "nope"}})",
              R"([{"tool":"click","site":"*","action":"deny"},{"tool":"navigate","site":"*","action":"ask"},)"
              R"({"tool":"navigate","site":"*.docs.example","action":"allow"}])"}})
        EXPECT_EQ(dump(permission_rules_from_value(parse(value))), want) << value;

    PermissionRules out = {rule("a", "*", A::allow)};
    collect_permission_rules("scroll", parse(R"({"s1": "deny", "s2": ["allow"]})"), out);
    collect_permission_rules("wait", parse(R"("Deny")"), out);
    EXPECT_EQ(dump(out), R"([{"tool":"a","site":"*","action":"allow"},{"tool":"scroll","site":"s1","action":"deny"}])");
}

TEST(PermissionModes, AskAddsTheActingToolsAfterAllowAll) {
    const PermissionRules ask = mode_permission_rules("ask");
    ASSERT_EQ(ask.size(), 10u);
    EXPECT_EQ(dump({ask[0]}), R"([{"tool":"*","site":"*","action":"allow"}])");
    std::vector<std::string> tools;
    for (size_t i = 1; i < ask.size(); ++i) {
        EXPECT_EQ(ask[i].action, A::ask);
        EXPECT_EQ(ask[i].site, "*");
        tools.push_back(ask[i].tool);
    }
    EXPECT_EQ(tools, (std::vector<std::string>{"click", "click_at", "fill", "select_option", "navigate", "close_tab",
                                               "press_key", "go_back", "upload_image"}));
    for (const char* mode : {"auto", "ASK", "", "ask "})
        EXPECT_EQ(dump(mode_permission_rules(mode)), R"([{"tool":"*","site":"*","action":"allow"}])") << mode;
}

TEST(PermissionEvaluation, DeniedOutrightOnlyByASiteWideDeny) {
    struct Case { PermissionRules rules; const char* tool; bool want; };
    const std::vector<Case> cases = {
        {{rule("*", "*", A::allow), rule("click", "*", A::deny)}, "click", true},
        {{rule("*", "*", A::allow), rule("click", "*", A::deny)}, "CLICK", true},
        {{rule("*", "*", A::allow), rule("click", "*", A::deny)}, "click_at", false},
        {{rule("*", "*", A::deny), rule("read_page", "*", A::allow)}, "read_page", false},
        {{rule("*", "*", A::deny), rule("read_page", "*", A::allow)}, "fill", true},
        {{rule("click", "*.bank.example", A::deny)}, "click", false},
        {{rule("click", "*", A::deny), rule("click", "*", A::ask)}, "click", false},
        {{rule("click", "*", A::deny), rule("click", "x.example", A::allow)}, "click", false},
        {{}, "click", false},
    };
    for (const auto& c : cases) EXPECT_EQ(evaluate_permission(c.rules, c.tool), c.want) << dump(c.rules) << c.tool;
}

TEST(PermissionLists, FlattenCopiesInOrder) {
    const PermissionRules a = {rule("a", "*", A::allow), rule("b", "*", A::ask)};
    const PermissionRules c = {rule("c", "s", A::deny)};
    const PermissionRules flat = flatten_permission_rules({a, {}, c});
    EXPECT_EQ(dump(flat), R"([{"tool":"a","site":"*","action":"allow"},{"tool":"b","site":"*","action":"ask"},)"
                          R"({"tool":"c","site":"s","action":"deny"}])");
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(c.size(), 1u);
}

}  // namespace
}  // namespace velmora
