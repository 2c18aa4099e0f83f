// How the nodes read numbers and texts of their parameters.
#include "util/js_string.hpp"
#include "workflows/nodes/node_values.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmora {
namespace {

Json parse(const char* text) { return parse_json(text).value(); }

TEST(NodeValues, NumbersAreReadAsAScriptsNumberReadsThem) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::string hex128(32, 'f');
    const std::string hex132 = "1" + std::string(32, '0');
    struct Case { std::string json; std::optional<double> want; };
    for (const auto& [json, want] : std::vector<Case>{
             {"null", 0.0}, {"false", 0.0}, {"true", 1.0}, {"3.5", 3.5}, {"-7", -7.0},
             {R"("  12 ")", 12.0}, {R"("")", 0.0}, {R"("  ")", 0.0}, {R"("\u00a012\u2003")", 12.0},
             {R"("Infinity")", inf}, {R"("+Infinity")", inf}, {R"("-Infinity")", -inf},
             {R"("infinity")", std::nullopt}, {R"("inf")", std::nullopt}, {R"("NaN")", std::nullopt},
             {R"("0x1F")", 31.0}, {R"("0X+ff")", 255.0}, {R"("0x")", std::nullopt}, {R"("0x1g")", std::nullopt},
             {R"("-0x1")", std::nullopt}, {"\"0x" + hex128 + "\"", 340282366920938463463374607431768211455.0},
             {"\"0x" + hex132 + "\"", std::nullopt}, {"\"0x000" + hex128 + "\"", 340282366920938463463374607431768211455.0},
             {R"("1e3")", 1000.0}, {R"("-.5")", -0.5}, {R"("5.")", 5.0}, {R"("1e")", std::nullopt},
             {R"(".")", std::nullopt}, {R"("+-1")", std::nullopt}, {R"("12abc")", std::nullopt},
             {R"("1_0")", std::nullopt}, {R"("1e400")", inf}, {R"("-1e400")", -inf}, {R"("1e-400")", 0.0},
             {"[]", 0.0}, {R"(["7"])", 7.0}, {"[[2]]", 2.0}, {"[1,2]", std::nullopt}, {"{}", std::nullopt},
         }) {
        const auto got = value_as_number(parse(json.c_str()));
        EXPECT_EQ(got.has_value(), want.has_value()) << json;
        if (got && want) EXPECT_DOUBLE_EQ(*got, *want) << json;
    }
}

TEST(NodeValues, ParameterTextsAndTheirOrder) {
    struct Case { const char* json; const char* want; };
    for (auto [json, want] : std::initializer_list<Case>{{"null", ""}, {R"("x")", "x"}, {"1", "1"}, {"1.0", "1.0"},
                                                         {"true", "true"}, {R"({"a":[1]})", R"({"a":[1]})"}})
        EXPECT_EQ(json_param_text(parse(json)), want) << json;
    EXPECT_EQ(json_param_text(std::optional<Json>()), "");

    struct Order { const char* a; const char* b; int want; };
    for (auto [a, b, want] : std::initializer_list<Order>{{"abc", "abd", -1}, {"ab", "abc", -1}, {"", "", 0},
                                                          {"Z", "a", -1}, {"é", "e", 1},
                                                          {"😀", "\xef\xbf\xbf", -1}, {"\xef\xbf\xbf", "😀", 1}})
        EXPECT_EQ(compare_utf16(a, b), want) << a << " vs " << b;

    EXPECT_EQ(js_string_or_undefined(nullptr), "undefined");
    const Json three(3), null;
    EXPECT_EQ(js_string_or_undefined(&three), "3");
    EXPECT_EQ(js_string_or_undefined(&null), "undefined");
    EXPECT_EQ(base36(0), "0");
    EXPECT_EQ(base36(35), "z");
    EXPECT_EQ(base36(36 * 36 + 1), "101");
}

}  // namespace
}  // namespace velmora
