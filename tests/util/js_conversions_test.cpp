// The JavaScript-style conversions that user-written agent entries are read with, and the
// small text and id helpers beside them.
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "util/js_string.hpp"
#include "util/json.hpp"
#include "util/random_id.hpp"
#include "util/text.hpp"

namespace velmora {
namespace {

Json parse(const char* text) { return parse_json(text).value(); }

TEST(JsConversions, StringOfValuesKeepsNullAndJsonNumbers) {
    struct Case { const char* json; const char* want; };
    for (auto [json, want] : std::initializer_list<Case>{
             {"null", "null"}, {"true", "true"}, {"false", "false"}, {"42", "42"}, {"-7", "-7"}, {"0.7", "0.7"},
             {"\"text\"", "text"}, {"\"\"", ""}, {"[]", ""}, {"[1, null, \"a\"]", "1,,a"}, {"[[null, 2], 3]", ",2,3"},
             {"{}", "[object Object]"}, {"[{}]", "[object Object]"}})
        EXPECT_EQ(json_to_js_string(parse(json)), want) << json;
}

TEST(JsConversions, NumberOfValuesIsNoneForNaN) {
    struct Case { Json value; std::optional<double> want; };
    const std::vector<Case> cases = {
        {nullptr, 0.0},         {false, 0.0},           {true, 1.0},          {2.5, 2.5},
        {"  0.7 ", 0.7},        {"", 0.0},              {"   ", 0.0},         {"warm", std::nullopt},
        {"1e3", 1000.0},        {"12px", std::nullopt}, {parse("[]"), 0.0},   {parse("[\"4\"]"), 4.0},
        {parse("[[2]]"), 2.0},  {parse("[1,2]"), std::nullopt},               {parse("{}"), std::nullopt},
        {"nan", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json_to_number(c.value), c.want) << dump_json(c.value);
    const auto inf = json_to_number("Infinity");
    ASSERT_TRUE(inf);
    EXPECT_TRUE(std::isinf(*inf));
}

TEST(JsConversions, EntriesOfObjectsAndArrays) {
    const auto obj = object_entries(parse(R"({"b": 1, "a": 2})"));
    ASSERT_EQ(obj.size(), 2u);
    EXPECT_EQ(obj[0].first, "b");
    EXPECT_EQ(obj[1].first, "a");
    const auto arr = object_entries(parse(R"(["x", {"y": 1}])"));
    ASSERT_EQ(arr.size(), 2u);
    EXPECT_EQ(arr[0].first, "0");
    EXPECT_EQ(arr[1].first, "1");
    EXPECT_EQ(arr[1].second["y"], 1);
    EXPECT_TRUE(object_entries("text").empty());
    EXPECT_TRUE(object_entries(nullptr).empty());
}

TEST(TextHelpers, SquashWhitespaceCollapsesRunsAndCuts) {
    struct Case { const char* in; size_t n; const char* want; };
    for (auto [in, n, want] : std::initializer_list<Case>{
             {"  My \t  Agent\n", 0, "My Agent"}, {"\xE2\x80\x83" "a\xC2\xA0" "b ", 0, "a b"}, {"   ", 0, ""},
             {"abc def", 4, "abc "}, {"abc def", 5, "abc d"}, {"ééé", 2, "éé"}, {"a  b", 1, "a"}})
        EXPECT_EQ(squash_whitespace(in, n), want) << '"' << in << '"' << n;
}

TEST(TextHelpers, UnicodeLowerIsPerCharacter) {
    EXPECT_EQ(unicode_lower("BUILD (Custom)"), "build (custom)");
    EXPECT_EQ(unicode_lower("ÉCOLE Ärger"), "école ärger");
    EXPECT_EQ(unicode_lower("a\xFFZ"), "a\xFFz");
    EXPECT_EQ(utf8_prefix("héllo", 2), "hé");
    EXPECT_EQ(utf8_prefix("hi", 10), "hi");
    EXPECT_EQ(utf8_length("héllo…"), 6u);
    EXPECT_EQ(utf8_length("a\xFF" "b"), 3u);
    EXPECT_EQ(utf8_length(""), 0u);
}

TEST(TextHelpers, UnicodeUpperFollowsJavaScript) {
    struct Case { const char* in; const char* want; };
    for (auto [in, want] : std::initializer_list<Case>{
             {"object", "OBJECT"}, {"école", "ÉCOLE"}, {"straße", "STRASSE"}, {"a\xFFz", "A\xFFZ"}, {"", ""}})
        EXPECT_EQ(unicode_upper(in), want) << in;
}

TEST(TextHelpers, UriComponentsKeepOnlyTheUnreservedMarks) {
    struct Case { const char* in; const char* want; };
    for (auto [in, want] : std::initializer_list<Case>{
             {"gemini-2.5-flash", "gemini-2.5-flash"},
             {"a b/c", "a%20b%2Fc"},
             {"-_.!~*'()", "-_.!~*'()"},
             {":?#&=+$,;@", "%3A%3F%23%26%3D%2B%24%2C%3B%40"},
             {"é", "%C3%A9"}})
        EXPECT_EQ(encode_uri_component(in), want) << in;
}

TEST(TextHelpers, FormEncodingAndHttpTokens) {
    struct Case { const char* in; const char* want; };
    for (auto [in, want] : std::initializer_list<Case>{
             {"a b", "a+b"}, {"*-._", "*-._"}, {"~!'()", "%7E%21%27%28%29"}, {"a=1&b", "a%3D1%26b"}, {"é", "%C3%A9"}, {"", ""}})
        EXPECT_EQ(form_encode(in), want) << in;
    for (char c : std::string_view("azAZ09!#$%&'*+-.^_`|~")) EXPECT_TRUE(is_tchar(c)) << c;
    for (char c : std::string_view(" \t\"(),/:;<=>?@[]{}\x7f\x80")) EXPECT_FALSE(is_tchar(c)) << int(c);
}

TEST(RandomIds, UseDigitsAndLowerCaseLettersOnly) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = random_id(8);
        ASSERT_EQ(id.size(), 8u);
        for (char c : id) EXPECT_TRUE(is_ascii_digit(c) || (c >= 'a' && c <= 'z')) << id;
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 195u);
    EXPECT_EQ(random_id(0), "");
}

}  // namespace
}  // namespace velmora
