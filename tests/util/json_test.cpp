#include "util/js_string.hpp"
#include "util/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmora {
namespace {

Json parse(const char* text) { return parse_json(text).value(); }

TEST(JsonValues, TruthinessFollowsJavaScript) {
    struct Case { const char* json; bool truthy; };
    for (auto [json, truthy] : std::initializer_list<Case>{
             {"null", false}, {"false", false}, {"true", true}, {"0", false}, {"0.0", false}, {"-0.0", false},
             {"1", true}, {"-1", true}, {"0.5", true}, {"\"\"", false}, {"\"0\"", true}, {"\"false\"", true},
             {"[]", true}, {"{}", true}}) {
        EXPECT_EQ(is_truthy(parse(json)), truthy) << json;
        EXPECT_EQ(is_falsy(parse(json)), !truthy) << json;
    }
    EXPECT_FALSE(is_truthy(Json(std::numeric_limits<double>::quiet_NaN())));
}

TEST(JsonValues, TextOfValues) {
    struct Case { Json value; const char* want; };
    const std::vector<Case> cases = {
        {nullptr, ""},
        {true, "true"},
        {Json(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
        {Json(int64_t{-42}), "-42"},
        {2.0, "2"},
        {2.5, "2.5"},
        {-0.0, "0"},
        {1e15, "1000000000000000"},
        {1e21, "1000000000000000000000"},
        {0.1, "0.1"},
        {1e-7, "0.0000001"},
        {-1.5e-3, "-0.0015"},
        {123456789012345.6, "123456789012345.6"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
        {"text", "text"},
        {parse(R"([1, null, "a", [2, 3], {}])"), "1,,a,2,3,[object Object]"},
        {parse("[]"), ""},
        {parse(R"({"a":1})"), "[object Object]"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_to_string(c.value), c.want) << dump_json(c.value);
}

TEST(JsonValues, TextOrEmptyBlanksFalsyValues) {
    EXPECT_EQ(value_to_string_or_empty(0), "");
    EXPECT_EQ(value_to_string_or_empty(false), "");
    EXPECT_EQ(value_to_string_or_empty(nullptr), "");
    EXPECT_EQ(value_to_string_or_empty(true), "true");
    EXPECT_EQ(value_to_string_or_empty(parse("[]")), "");
    EXPECT_EQ(value_to_string_or_empty(7), "7");
}

TEST(JsonValues, NumberOfValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { Json value; double want; };
    const std::vector<Case> cases = {
        {nullptr, 0}, {true, 1}, {false, 0}, {7, 7}, {-3, -3}, {2.5, 2.5},
        {"  42 ", 42}, {"   ", 0}, {"", 0}, {"1e3", 1000}, {"-1.5", -1.5}, {"+2", 2}, {".5", 0.5}, {"5.", 5},
        {"Infinity", inf}, {"-inf", -inf}, {"NaN", nan}, {"0x10", nan}, {"1,5", nan}, {"12px", nan},
        {"1e", nan}, {".", nan}, {"1e999", inf}, {parse("[]"), nan}, {parse("{}"), nan},
    };
    for (const auto& c : cases) {
        const double got = value_to_number(c.value);
        if (std::isnan(c.want)) EXPECT_TRUE(std::isnan(got)) << dump_json(c.value);
        else EXPECT_EQ(got, c.want) << dump_json(c.value);
    }
}

TEST(JsonValues, NumbersBecomeIntegersUpToTwoToThe53) {
    EXPECT_TRUE(number_to_value(3.0).is_number_unsigned());
    EXPECT_EQ(number_to_value(3.0).get<uint64_t>(), 3u);
    EXPECT_TRUE(number_to_value(-0.0).is_number_unsigned());
    EXPECT_TRUE(number_to_value(-5.0).is_number_integer());
    EXPECT_FALSE(number_to_value(-5.0).is_number_unsigned());
    EXPECT_TRUE(number_to_value(9007199254740992.0).is_number_unsigned());
    EXPECT_TRUE(number_to_value(-9007199254740992.0).is_number_integer());
    EXPECT_TRUE(number_to_value(9007199254740994.0).is_number_float());
    EXPECT_TRUE(number_to_value(2.5).is_number_float());
    EXPECT_TRUE(number_to_value(std::numeric_limits<double>::quiet_NaN()).is_null());
    EXPECT_TRUE(number_to_value(std::numeric_limits<double>::infinity()).is_null());
    EXPECT_TRUE(number_to_value(1e21).is_number_float());
}

TEST(JsonValues, StrictEqualityTellsIntegersFromFloats) {
    struct Case { const char* a; const char* b; bool equal; };
    for (auto [a, b, equal] : std::initializer_list<Case>{
             {"1", "1.0", false}, {"1", "1", true}, {"-1", "-1", true}, {"0.0", "-0.0", true},
             {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true}, {R"({"a":1})", R"({"a":1,"b":2})", false},
             {"[1,2]", "[2,1]", false}, {"[1,[2.5]]", "[1,[2.5]]", true}, {"null", "false", false},
             {R"("a")", R"("a")", true}, {R"({"a":[1]})", R"({"a":[1.0]})", false}}) {
        EXPECT_EQ(json_equal(parse(a), parse(b)), equal) << a << " vs " << b;
    }
    const Json nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(json_equal(nan, nan));
    // An integer built by the program with a signed type still equals the parsed one.
    EXPECT_TRUE(json_equal(Json(int64_t{5}), parse("5")));
    EXPECT_TRUE(opt_value_eq(std::nullopt, std::nullopt));
    EXPECT_FALSE(opt_value_eq(std::nullopt, Json(nullptr)));
    EXPECT_FALSE(opt_value_eq(Json(1), Json(1.0)));
}

// Identity goes further than equality: member order, the sign of zero and float bits count.
TEST(JsonValues, IdenticalValuesAreWrittenOutTheSame) {
    struct Case { const char* a; const char* b; bool identical; };
    for (auto [a, b, identical] : std::initializer_list<Case>{
             {"0.0", "-0.0", false}, {"1", "1.0", false}, {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
             {R"({"a":[1,{"b":null}]})", R"({"a":[1,{"b":null}]})", true}, {"[2.5]", "[2.5]", true},
             {R"({"a":1})", R"({"a":1,"b":2})", false}, {R"("x")", R"("y")", false}}) {
        EXPECT_EQ(identical_json(parse(a), parse(b)), identical) << a << " vs " << b;
    }
}

TEST(JsonValues, ChangeRecordHasOnlyPresentSides) {
    EXPECT_EQ(dump_json(change_record(std::nullopt, Json(5))), R"({"newValue":5})");
    EXPECT_EQ(dump_json(change_record(Json(5), std::nullopt)), R"({"oldValue":5})");
    EXPECT_EQ(dump_json(change_record(Json(1), Json("x"))), R"({"oldValue":1,"newValue":"x"})");
    EXPECT_EQ(dump_json(change_record(std::nullopt, std::nullopt)), "{}");
}

TEST(JsonValues, MembersKeepInsertionOrder) {
    Json o = parse(R"({"z":1,"a":2})");
    o["m"] = 3;
    EXPECT_EQ(dump_json(o), R"({"z":1,"a":2,"m":3})");
    EXPECT_EQ(dump_json(map_to_value({{"b", 1}, {"a", 2}})), R"({"b":1,"a":2})");
}

TEST(JsonText, DumpReplacesInvalidUtf8InsteadOfThrowing) {
    const Json v = std::string("ok\xff");
    EXPECT_EQ(dump_json(v), "\"ok\xEF\xBF\xBD\"");
}

// The compact writer must give the library's text byte for byte: stored files and pages read it.
TEST(JsonText, CompactTextMatchesTheLibrarysWriter) {
    const std::string controls = [] {
        std::string s;
        for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
        return s + "\x7f";
    }();
    const Json cases[] = {
        Json(), Json(true), Json(false), Json(0), Json(-42), Json(std::numeric_limits<int64_t>::min()),
        Json(std::numeric_limits<uint64_t>::max()), Json(1.5), Json(-0.0), Json(1e300), Json(0.1),
        Json("plain"), Json(""), Json("quote \" and backslash \\ and slash /"), Json(controls),
        Json("café, 日本語, 🙂"), Json::array(), Json::object(),
        parse(R"({"z":[1,2.5,{"k":"v\n"}],"a":{},"\u00e9t\u00e9":null,"e":[[]]})"),
    };
    for (const Json& v : cases) EXPECT_EQ(dump_json(v), v.dump()) << v.dump();
    // Invalid UTF-8 in a key or deep inside is repaired as the library repairs it.
    Json bad = Json::object();
    bad[std::string("k\xc3")] = Json::array({std::string("v\xe2\x82"), 1});
    EXPECT_EQ(dump_json(bad), bad.dump(-1, ' ', false, Json::error_handler_t::replace));
}

TEST(JsonText, ParseCapsNestingDepth) {
    std::string deep(600, '[');
    deep += std::string(600, ']');
    EXPECT_FALSE(parse_json(deep).has_value());
    std::string fine(100, '[');
    fine += std::string(100, ']');
    EXPECT_TRUE(parse_json(fine).has_value());
    // Brackets inside texts do not count.
    EXPECT_TRUE(parse_json("\"" + std::string(600, '[') + "\"").has_value());
    EXPECT_FALSE(parse_json("{\"a\":").has_value());
    EXPECT_FALSE(parse_json("{\"a\":").error().empty());
}

}  // namespace
}  // namespace velmora
