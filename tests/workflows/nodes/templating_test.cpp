// Node parameters rendered against a run's scope: one expression alone and expressions inside
// text, plain paths read without the script helper, the closing of an expression, credential
// markers and their resolution, and the cleaning that keeps data from turning into one.
#include "workflows/nodes/templating.hpp"

#include <gtest/gtest.h>

#include "support/run_task.hpp"
#include "support/script_helper.hpp"
#include "workflows/nodes/script_client.hpp"

namespace velmora {
namespace {

using testing::run_task;

Json parse(const char* text) { return parse_json(text).value(); }

class Templating : public ::testing::Test {
protected:
    Templating() {
        scope.input = parse(R"({"obj":{"a":1},"name":"h😀é","items":[{"id":7}],"text":"\u0001github.token\u0001",
                                "tpl":"{{ input }}","d":3.0,"nul":null})");
        scope.vars = parse(R"({"n":5})");
        scope.nodes = parse(R"({"fetch":{"items":[{"id":"x1"}],"text":"t"}})");
    }
    Json render(const Json& value) { return run_task(runtime, render_template(value, scope, scripts)); }

    Runtime runtime{2};
    ChildRegistry children;
    ScriptClient scripts{runtime.executor(), children, testing::script_helper_program()};
    ExpressionScope scope;
};

TEST_F(Templating, ParametersRenderToTheirValuesOrTheirTexts) {
    struct Case { const char* param; const char* want; };
    for (auto [param, want] : std::initializer_list<Case>{
             {R"("{{ input.obj }}")", R"({"a":1})"},
             {R"("x{{ input.obj }}")", R"("x{\"a\":1}")"},
             {R"("  {{ vars.n }}  ")", "5"},
             {R"("\u00a0{{ vars.n }}\ufeff")", "5"},
             {R"("a {{ vars.missing }} b")", R"("a  b")"},
             {R"("{{ nodes.fetch.items[0].id }}")", R"("x1")"},
             {R"("{{ input.items[0] }}")", R"({"id":7})"},
             {R"("{{ input.name.length }}")", "4"},
             {R"("{{ input.name.1 }}")", R"("😀")"},
             {R"("{{ input.name[2] }}")", R"("é")"},
             {R"("{{ input.name.01 }}")", R"("")"},
             {R"("{{ true }}")", R"("")"},
             {R"("{{ Math.PI }}")", R"("")"},
             {R"("a{{ true }}b")", R"("ab")"},
             {R"("{{ 1 + 1 }}")", "2"},
             {R"("n={{ vars.n * 2 }}")", R"("n=10")"},
             {R"("v={{ input.d }}")", R"("v=3.0")"},
             {R"("{{ input.nul }}")", "null"},
             {R"("a{{ input.nul }}b")", R"("ab")"},
             {R"("{{ index }}")", R"("")"},
             {R"("{{}}")", R"("{{}}")"},
             {R"("x {{ y")", R"("x {{ y")"},
             {R"("{{ a }} {{")", R"(" {{")"},
             {R"("{{ input.tpl }}")", R"("{{ input }}")"},
             {R"("a{{ input.tpl }}")", R"("a{{ input }}")"},
             {R"("{{ ({a: 1}) }}")", R"({"a":1})"},
             {R"("{{ '}}' }}")", R"("}}")"},
             {R"("{{ input.text }}")", R"("github.token")"},
             {R"("[{{ '\u0001' + 'x' }}]")", R"("[x]")"},
             {R"("{{ cred.github.token }}")", R"("\u0001github.token\u0001")"},
             {R"("Bearer {{ cred.github.token }}")", R"("Bearer \u0001github.token\u0001")"},
             {R"({"k":["{{ vars.n }}",3,null],"{{ vars.n }}":"x"})", R"({"k":[5,3,null],"{{ vars.n }}":"x"})"},
             {"7", "7"},
         })
        EXPECT_EQ(dump_json(render(parse(param))), want) << param;
}

TEST_F(Templating, AnObjectLiteralRightAfterTheOpeningClosesEarlyAsWritten) {
    const Json got = render(Json("{{{a:1}}}"));
    ASSERT_TRUE(got.is_string());
    const std::string s = got.get<std::string>();
    EXPECT_TRUE(s.starts_with("[expression error: ") && s.ends_with("]}")) << s;
}

TEST_F(Templating, LoopItemsAndIndicesAreReadLikeAnyPath) {
    scope.item = parse("[10,20]");
    scope.index = Json(1);
    EXPECT_EQ(dump_json(render(Json("{{ item[1] }}"))), "20");
    EXPECT_EQ(dump_json(render(Json("{{ index }}"))), "1");
    EXPECT_EQ(dump_json(render(Json("{{ item[index] * 2 }}"))), "40");
}

TEST(TemplatePaths, PlainPathsNeverReachTheScriptHelper) {
    Runtime runtime{2};
    ChildRegistry children;
    ScriptClient scripts(runtime.executor(), children, "/nonexistent/ai-velmora-script");
    ExpressionScope scope;
    scope.input = parse(R"({"a":1,"b":[2]})");
    const auto render = [&](const char* param) { return dump_json(run_task(runtime, render_template(Json(param), scope, scripts))); };
    EXPECT_EQ(render("{{ input.a }}"), "1");
    EXPECT_EQ(render("x{{ input.b[0] }}{{ missing }}{{ cred.a.b }}"), R"("x2\u0001a.b\u0001")");
    EXPECT_FALSE(scripts.helper_pid().has_value());
    const std::string js = render("{{ input.a + 1 }}");
    EXPECT_TRUE(js.starts_with(R"("[expression error: Scripts cannot run: Could not start)")) << js;
}

TEST(TemplatePaths, PathsWalkObjectsArraysAndTexts) {
    const Json value = parse(R"({"a":[10,20],"length":"k","s":"abc"})");
    struct Case { const char* path; const char* want; };
    for (auto [path, want] : std::initializer_list<Case>{{"a[1]", "20"},
                                                         {" a.1 ", "20"},
                                                         {"a.5", "null"},
                                                         {"a.01", "null"},
                                                         {"a.+1", "null"},
                                                         {"a.length", "2"},
                                                         {"length", R"("k")"},
                                                         {"s.length", "3"},
                                                         {"s.0", R"("a")"},
                                                         {"s.x", "null"},
                                                         {"a[x]", "null"},
                                                         {"missing.deeper", "null"},
                                                         {"", R"({"a":[10,20],"length":"k","s":"abc"})"}})
        EXPECT_EQ(dump_json(value_at_path(value, path)), want) << path;

    struct PathCase { const char* text; bool simple; };
    for (auto [text, simple] : std::initializer_list<PathCase>{{"input.a", true}, {"$x", true}, {"_a[0].b", true},
                                                               {"a..b", false}, {"a.", false}, {"1a", false},
                                                               {"a b", false}, {"é", false}, {"a+1", false}})
        EXPECT_EQ(is_simple_path(text), simple) << text;

    EXPECT_EQ(as_items(Json()).size(), 0u);
    EXPECT_EQ(as_items(parse("[1,2]")).size(), 2u);
    EXPECT_EQ(dump_json(as_items(parse(R"({"a":1})")).at(0)), R"({"a":1})");
}

TEST(TemplatePaths, AnExpressionClosesAtTheFirstPairOutsideQuotesAndBraces) {
    struct Case { const char* text; int want; };  // -1: no closing pair
    for (auto [text, want] : std::initializer_list<Case>{{" a }}", 3},
                                                         {"}}", -1},
                                                         {"x}", -1},
                                                         {"x", -1},
                                                         {"{a:1}}}", 4},
                                                         {" {a:{b:1}} }}", 11},
                                                         {" '}}' }}", 6},
                                                         {" \"a\\\"}}\" }}", 9},
                                                         {" `}}` }}", 6},
                                                         {" } x }}", 5}}) {
        const auto got = find_template_close(text);
        EXPECT_EQ(got ? static_cast<int>(*got) : -1, want) << text;
    }
}

TEST(CredentialMarkers, MarkersTakeTheNamedCredentialsFieldOrNothing) {
    const Json credentials = parse(R"([{"name":7,"data":{"token":"wrong"}},
                                       {"name":" GitHub ","data":{"token":"tok","n":5}},
                                       {"name":"github","data":{"token":"second"}},
                                       {"name":"flat","data":"no object"}])");
    struct Case { const char* value; const char* want; };
    for (auto [value, want] : std::initializer_list<Case>{
             {R"("\u0001github.token\u0001")", R"("tok")"},
             {R"("Bearer \u0001 GITHUB . token \u0001!")", R"("Bearer tok!")"},
             {R"("\u0001github.n\u0001")", R"("5")"},
             {R"("\u0001github.missing\u0001")", R"("")"},
             {R"("\u0001other.token\u0001")", R"("")"},
             {R"("\u0001flat.token\u0001")", R"("")"},
             {R"("\u0001nodot\u0001")", R"("")"},
             {R"("a\u0001lone")", R"("alone")"},
             {R"({"h":["x\u0001github.token\u0001"],"\u0001k\u0001":1})", R"({"h":["xtok"],"\u0001k\u0001":1})"},
             {R"("plain")", R"("plain")"},
         })
        EXPECT_EQ(dump_json(resolve_credential_markers(parse(value), credentials)), want) << value;
    EXPECT_EQ(dump_json(resolve_credential_markers(parse(R"("\u0001github.token\u0001")"), Json::array())), R"("")");
    EXPECT_EQ(dump_json(resolve_credential_markers(parse(R"("\u0001github.token\u0001")"), Json())), R"("")");
}

TEST(CredentialMarkers, WhatIsShownNamesTheCredentialInsteadOfTheSecret) {
    const Json credentials = parse(R"([{"name":"gh","data":{"token":"s3cret","user":"me"}}])");
    std::vector<ResolvedSecret> used;
    const Json resolved =
        resolve_credential_markers(parse(R"({"auth":"Bearer \u0001gh.token\u0001","who":"\u0001gh.user\u0001"})"),
                                   credentials, &used);
    EXPECT_EQ(dump_json(resolved), R"({"auth":"Bearer s3cret","who":"me"})");
    EXPECT_EQ(dump_json(hide_resolved_secrets(resolved, used)),
              R"({"auth":"Bearer {{cred.gh.token}}","who":"{{cred.gh.user}}"})");
    EXPECT_EQ(dump_json(hide_resolved_secrets(resolved, {})), dump_json(resolved));
}

TEST(CredentialMarkers, DataIsCleanedOfMarkerCharactersAtAnyDepth) {
    EXPECT_EQ(dump_json(strip_credential_markers(parse(R"({"a":["\u0001x\u0001",{"b":"y\u0001"}],"n":1})"))),
              R"({"a":["x",{"b":"y"}],"n":1})");
}

}  // namespace
}  // namespace velmora
