// The browser tools' shared helpers: JavaScript's texts of values, address completion, which
// pages the agent may act on, and the element labels a reading records.
#include "tools/browser/tab_lookup.hpp"
#include "tools/tool_urls.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tools/browser/page_actions.hpp"
#include "util/js_string.hpp"

namespace velmora {
namespace {

TEST(TabLookup, ValuesReadAsJavaScriptWritesThem) {
    struct Case { Json value; const char* want; };
    for (const auto& c : std::vector<Case>{{nullptr, "null"}, {true, "true"}, {3, "3"}, {3.0, "3"}, {3.5, "3.5"},
                                           {0.1, "0.1"}, {-0.0, "0"}, {1e21, "1000000000000000000000"},
                                           {9007199254740994.0, "9007199254740994"}, {"abc", "abc"},
                                           {Json::array({1, nullptr, "a"}), "1,,a"}, {Json::object(), "[object Object]"}})
        EXPECT_EQ(js_string(c.value), c.want) << dump_json(c.value);
    EXPECT_EQ(number_to_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(number_to_text(-std::numeric_limits<double>::infinity()), "-Infinity");
    EXPECT_EQ(field_to_js_string(Json{{"a", 1}}, "b"), "undefined");
    EXPECT_EQ(field_to_js_string(Json(5), "a"), "undefined");
    EXPECT_EQ(field_to_js_string(Json{{"a", nullptr}}, "a"), "null");
}

TEST(TabLookup, ToolAddressesAreCompleted) {
    struct Case { const char* in; const char* want; };
    for (auto c : std::initializer_list<Case>{{"  news:item ", "https://news:item"},
                                             {"Chrome://settings", "Chrome://settings"},
                                             {"edge:", "edge:"},
                                             {"localhost:3000", "https://localhost:3000"},
                                             {" \t ", ""},
                                             {"about:blank", "about:blank"},
                                             {"http://a.test/x", "http://a.test/x"}})
        EXPECT_EQ(normalize_tool_url(c.in), c.want) << c.in;
}

TEST(TabLookup, InternalAndRestrictedPagesAreNotActionable) {
    struct Case { Json tab; bool unactionable; };
    const std::vector<Case> cases = {
        {nullptr, true},
        {{{"url", "ql://localhost/newtab"}}, true},
        {{{"url", "QL:whatever"}}, true},
        {{{"url", "http://ql.localhost/app"}}, true},
        {{{"url", "http://myql.localhost/"}}, false},
        {{{"url", "http://ql.localhost2/"}}, false},
        {{{"url", "https://a.test/"}, {"display", "view-source:https://a.test/"}}, true},
        {{{"url", "about:blank"}}, true},
        {{{"url", "FILE:///etc/passwd"}}, true},
        {{{"url", "https://a.test/"}, {"display", "https://a.test/"}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_unactionable_page(c.tab), c.unactionable) << dump_json(c.tab);
    EXPECT_EQ(current_page_label(Json{{"url", "ql://localhost/newtab"}, {"display", "about:blank"}}), "about:blank");
    EXPECT_EQ(current_page_label(Json{{"url", "https://a.test/"}, {"display", ""}}), "https://a.test/");
    EXPECT_EQ(current_page_label(Json()), "the current page");
    EXPECT_EQ(tab_id_arg(Json{{"id", 3}}), 3);
    EXPECT_FALSE(tab_id_arg(Json{{"id", 3.0}}));
    EXPECT_FALSE(tab_id_arg(Json{{"id", "3"}}));
}

TEST(PageReading, ElementLinesOfTheRightShapeRecordTheirLabels) {
    const auto labels = parse_element_labels({"[12] <button> Sign in", "[3]<a>x", "[x] <a> y", "[5] a", "[7] <input type=text>",
                                              "[2] <a> one", "[2] <b> two", "[99999999999999999999] <a> big",
                                              "[8] <a href=/x>  spaced  ", "[9] <a> two\nlines", "[10"});
    const std::map<int64_t, std::string> want{{12, "Sign in"}, {7, ""}, {2, "two"}, {8, "spaced"}};
    EXPECT_EQ(labels, want);
}

TEST(PageActions, HumanizedActionsCarryTheSpeedInOrder) {
    const Json natural{{"humanize", true}, {"humanizeSpeed", "natural"}};
    struct Case { Json args; Json settings; Json want; };
    const std::vector<Case> cases = {
        {{{"index", 4}}, natural, {{"index", 4}, {"human", true}, {"speed", "natural"}}},
        {{{"index", 4}}, {{"humanize", true}, {"humanizeSpeed", "instant"}}, {{"index", 4}}},
        {{{"index", 4}, {"human", false}}, natural, {{"index", 4}}},
        {{{"index", 4}, {"human", true}, {"speed", "slow"}}, {{"humanize", false}}, {{"index", 4}, {"human", true}, {"speed", "slow"}}},
        {Json::object(), {{"humanize", true}}, {{"index", nullptr}, {"human", true}, {"speed", nullptr}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dump_json(humanized_extra(c.args, c.settings, {"index"})), dump_json(c.want)) << dump_json(c.args);
    EXPECT_EQ(dump_json(copied_args(Json::object(), {"query"})), R"({"query":null})");
    EXPECT_EQ(element_lines(Json::array({"[0] <a> x", nullptr, 5})), (std::vector<std::string>{"[0] <a> x", "", "5"}));
}

Json parse_value(const char* text) { return parse_json(text).value(); }

TEST(TabLookup, PagesTheAgentMustNotRead) {
    struct Case { const char* tab; bool unactionable; };
    const Case cases[] = {
        {"null", true},
        {R"({"url":"https://a.test/"})", false},
        {R"({"url":"ql://localhost/newtab"})", true},
        {R"({"url":"QL:anything"})", true},
        {R"({"url":"ql:"})", true},
        {R"({"url":"q:"})", false},
        {R"({"url":"http://ql.localhost/app/x"})", true},
        {R"({"url":"http://sub.ql.localhost:8080/"})", true},
        {R"({"url":"http://myql.localhost/"})", false},
        {R"({"url":"http://ql.localhost2/"})", false},
        {R"({"url":"http://a_ql.localhost/ http://ql.localhost/"})", true},
        {R"({"url":"VIEW-SOURCE:https://a.test/"})", true},
        {R"({"url":"file:///etc/passwd"})", true},
        {R"({"url":"about:blank"})", true},
        {R"({"url":"https://a.test/","display":"chrome://settings"})", true},
        {R"({"url":"","display":"view-source:x"})", true},
        {R"({"url":"https://a.test/","display":"https://b.test/"})", false},
        {R"({})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_unactionable_page(parse_value(c.tab)), c.unactionable) << c.tab;
}

TEST(TabLookup, LabelsIdsAndTexts) {
    struct Label { const char* tab; const char* want; };
    const Label labels[] = {
        {R"({"url":"https://a.test/","display":"https://shown.test/"})", "https://shown.test/"},
        {R"({"url":"https://a.test/","display":""})", "https://a.test/"},
        {R"({"url":0})", "the current page"},
        {"null", "the current page"},
        {R"({"display":5})", "5"},
    };
    for (const auto& c : labels) EXPECT_EQ(current_page_label(parse_value(c.tab)), c.want) << c.tab;

    struct Id { const char* tab; std::optional<int64_t> want; };
    const Id ids[] = {
        {R"({"id":3})", 3},        {R"({"id":3.0})", std::nullopt}, {R"({"id":"3"})", std::nullopt},
        {R"({"id":-2})", -2},      {R"({"id":18446744073709551615})", std::nullopt},
        {R"({})", std::nullopt},   {"null", std::nullopt},
    };
    for (const auto& c : ids) EXPECT_EQ(tab_id_arg(parse_value(c.tab)), c.want) << c.tab;

    struct Text { const char* value; const char* want; };
    const Text texts[] = {
        {"null", "null"}, {"true", "true"}, {"3", "3"}, {"3.5", "3.5"}, {"1e21", "1000000000000000000000"},
        {R"([1,null,"a"])", "1,,a"}, {R"({"a":1})", "[object Object]"}, {R"("x")", "x"},
    };
    for (const auto& c : texts) EXPECT_EQ(js_string(parse_value(c.value)), c.want) << c.value;
    EXPECT_EQ(field_to_js_string(parse_value(R"({"error":"bad"})"), "error"), "bad");
    EXPECT_EQ(field_to_js_string(parse_value(R"({"ok":false})"), "error"), "undefined");
    EXPECT_EQ(field_to_js_string(parse_value(R"("error")"), "error"), "undefined");
}

}  // namespace
}  // namespace velmora
