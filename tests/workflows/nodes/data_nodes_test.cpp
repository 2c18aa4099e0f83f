// The transform nodes through their rows of the node table, one row a case: what each gives for
// its parameters and input, and how transform.set and transform.code change the run's variables.
#include "workflows/nodes/data_nodes.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/run_task.hpp"
#include "support/script_helper.hpp"
#include "workflows/nodes/node_table.hpp"
#include "workflows/nodes/script_client.hpp"
#include "workflows/nodes/templating.hpp"

namespace velmora {
namespace {

using testing::run_task;

Json parse(const char* text) { return parse_json(text).value(); }

class Transforms : public ::testing::Test {
protected:
    // The output's compact JSON, or "error: " and the error text.
    std::string run(const char* type, const char* params, const char* input, ExpressionScope* scope_out = nullptr) {
        ExpressionScope scope;
        scope.input = parse(input);
        scope.vars = parse(R"({"old":0})");
        const Json p = parse(params), node = Json::object();
        const std::vector<ResolvedSecret> secrets;
        const AgentsConfig agents{};
        const NodeServices services{scripts};
        const NodeCall call{nullptr, node, p, p, secrets, scope, agents, services};
        auto got = run_task(runtime, node_type_row(type).executor(call));
        if (scope_out) *scope_out = scope;
        return got ? dump_json(got->output) : "error: " + got.error();
    }

    Runtime runtime{2};
    ChildRegistry children;
    ScriptClient scripts{runtime.executor(), children, testing::script_helper_program()};
};

TEST_F(Transforms, EachTransformGivesItsOutput) {
    const char* priced = R"([{"n":"a","price":10},{"n":"b","price":"9"},{"n":"c","price":100}])";
    const char* named = R"([{"k":"b"},{"k":"B"},{"k":"a"},{"k":"b","second":true}])";
    const char* five = "[1,2,3,4,5]";
    struct Case { const char* type; const char* params; const char* input; const char* want; };
    for (auto [type, params, input, want] : std::initializer_list<Case>{
             {"transform.set", R"({"assignments":[{"name":"a","value":1},{"name":"a","value":2},{"name":"  ","value":3}]})",
              "null", R"({"a":2})"},
             {"transform.set", R"({"assignments":{"name":"a"}})", "null", "{}"},
             {"transform.set", R"({"assignments":[{"name":" b "}]})", "null", R"({"b":null})"},
             {"transform.splitOut", R"({"field":""})", "[1,2]", "[1,2]"},
             {"transform.splitOut", R"({})", R"({"a":1})", R"([{"a":1}])"},
             {"transform.splitOut", R"({"field":"list"})", R"({"list":null})", "[]"},
             {"transform.splitOut", R"({"field":"list"})", R"({"list":[3]})", "[3]"},
             {"transform.aggregate", R"({"pluck":"id"})", R"([{"id":1},{"id":2},{"id":3}])", R"({"data":[1,2,3],"count":3})"},
             {"transform.aggregate", R"({"field":"rows"})", "[1]", R"({"rows":[1],"count":1})"},
             {"transform.aggregate", R"({"field":"count"})", "[1,2]", R"({"count":2})"},
             {"transform.aggregate", R"({})", "null", R"({"data":[],"count":0})"},
             {"transform.sort", R"({"by":"price"})", priced,
              R"([{"n":"b","price":"9"},{"n":"a","price":10},{"n":"c","price":100}])"},
             {"transform.sort", R"({"by":"price","order":"desc"})", priced,
              R"([{"n":"c","price":100},{"n":"a","price":10},{"n":"b","price":"9"}])"},
             {"transform.sort", R"({"by":"k"})", named, R"([{"k":"B"},{"k":"a"},{"k":"b"},{"k":"b","second":true}])"},
             {"transform.sort", R"({"by":"k","order":"desc"})", named,
              R"([{"k":"b","second":true},{"k":"b"},{"k":"a"},{"k":"B"}])"},
             {"transform.sort", R"({"by":"v"})", R"([{"v":5},{},{"v":-1}])", R"([{"v":-1},{},{"v":5}])"},
             {"transform.sort", R"({})", R"(["\uffff","😀"])", "[\"😀\",\"\xef\xbf\xbf\"]"},
             {"transform.limit", R"({"max":2.9})", five, "[1,2]"},
             {"transform.limit", R"({"max":-5})", five, "[]"},
             {"transform.limit", R"({"max":"Infinity"})", five, "[1,2,3,4,5]"},
             {"transform.limit", R"({"max":2,"keep":"last"})", five, "[4,5]"},
             {"transform.limit", R"({"max":"lots"})", "[1,2,3,4,5,6,7,8,9,10,11,12]", "[1,2,3,4,5,6,7,8,9,10]"},
             {"transform.limit", R"({"max":9,"keep":"last"})", "[1,2]", "[1,2]"},
             {"transform.removeDuplicates", R"({"by":"id"})", R"([{"id":1,"n":"first"},{"id":1},{"id":"1"}])",
              R"([{"id":1,"n":"first"},{"id":"1"}])"},
             {"transform.removeDuplicates", R"({})", R"([1,1,{"a":1},{"a":1},"1"])", R"([1,{"a":1},"1"])"},
             {"transform.json", R"({"mode":"parse"})", R"("[1,2]")", "[1,2]"},
             {"transform.json", R"({"field":"raw"})", R"({"raw":"{\"a\":true}"})", R"({"a":true})"},
             {"transform.json", R"({})", R"({"a":1})", R"({"a":1})"},
             {"transform.json", R"({"mode":"stringify"})", R"({"a":[1,2.5]})", R"("{\"a\":[1,2.5]}")"},
             {"transform.json", R"({"mode":"stringify"})", R"("text")", R"("text")"},
             {"transform.code", R"({"code":"  "})", R"({"a":1})", R"({"a":1})"},
             {"transform.code", R"({"code":""})", "null", "{}"},
             {"transform.code", R"({"code":"return input.a * 2;"})", R"({"a":21})", "42"},
         })
        EXPECT_EQ(run(type, params, input), want) << type << " " << params << " " << input;

    const std::string bad = run("transform.json", "{}", R"("not json")");
    EXPECT_TRUE(bad.starts_with("error: Not valid JSON: ")) << bad;
    // The code runs as written: a template in it is not rendered, so here it does not compile.
    const std::string raw = run("transform.code", R"({"code":"return {{ input }};"})", "null");
    EXPECT_TRUE(raw.starts_with("error: Code did not compile: ")) << raw;
}

TEST_F(Transforms, SetAndCodeChangeTheRunsVariables) {
    ExpressionScope scope;
    run("transform.set", R"({"assignments":[{"name":"a","value":1},{"name":"old","value":2},{"name":"a","value":3}]})",
        "null", &scope);
    EXPECT_EQ(dump_json(scope.vars), R"({"old":2,"a":3})");
    EXPECT_EQ(run("transform.code", R"({"code":"vars.count = 1; env.mode = 'x'; return null;"})", "null", &scope), "null");
    EXPECT_EQ(dump_json(scope.vars), R"({"old":0,"count":1})");
    EXPECT_EQ(dump_json(scope.env), R"({"mode":"x"})");
}

TEST(CompareValues, NumbersCompareAsNumbersAndEverythingElseAsTexts) {
    struct Case { const char* a; const char* b; int want; };
    for (auto [a, b, want] : std::initializer_list<Case>{{"10", R"("9")", 1},
                                                         {"null", "-1", 1},
                                                         {"null", "0", 0},
                                                         {R"("a")", R"("B")", 1},
                                                         {R"("abc")", R"("abd")", -1},
                                                         {R"("ab")", R"("abc")", -1},
                                                         {"[1]", "1", 0},
                                                         {R"({"a":1})", R"({"a":1})", 0},
                                                         {R"("Infinity")", "1e308", 1},
                                                         {R"("😀")", R"("\uffff")", -1}}) {
        const int got = compare_values(parse(a), parse(b));
        EXPECT_EQ((got > 0) - (got < 0), want) << a << " vs " << b;
    }
}

TEST(CompareValues, KeysThatDoNotOrderConsistentlyStillGiveEveryItemOnce) {
    // 2 < "10" (numbers), "10" < "1a" (texts), "1a" < 2 (texts): no consistent order exists.
    std::vector<Json> items;
    for (int i = 0; i < 300; ++i) items.push_back(i % 3 == 0 ? Json(i % 7) : i % 3 == 1 ? Json(std::to_string(i)) : Json(std::to_string(i) + "a"));
    const auto sorted = sort_items(items, "", false);
    ASSERT_EQ(sorted.size(), items.size());
    std::multiset<std::string> a, b;
    for (const auto& v : items) a.insert(dump_json(v));
    for (const auto& v : sorted) b.insert(dump_json(v));
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace velmora
