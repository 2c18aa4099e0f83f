// Every String() form side by side: the two number forms and the three ways with null and a
// missing value, so that a caller picking one by its name gets what the name says.
#include <gtest/gtest.h>

#include "util/js_string.hpp"

namespace velmora {
namespace {

TEST(JsString, EachFormWritesNumbersAndNullAsItsNameSays) {
    struct Case {
        Json value;
        const char* text;          // value_to_string
        const char* or_empty;      // value_to_string_or_empty
        const char* js;            // js_string
        const char* or_undefined;  // js_string_or_undefined
        const char* json;          // json_to_js_string
        const char* json_or_undefined;
        const char* json_or_empty;
    };
    const std::vector<Case> cases = {
        {3.0, "3", "3", "3", "3", "3.0", "3.0", "3.0"},
        {0.5, "0.5", "0.5", "0.5", "0.5", "0.5", "0.5", "0.5"},
        {1e21, "1000000000000000000000", "1000000000000000000000", "1000000000000000000000", "1000000000000000000000",
         "1e+21", "1e+21", "1e+21"},
        {0, "0", "", "0", "0", "0", "0", ""},
        {nullptr, "", "", "null", "undefined", "null", "undefined", ""},
        {false, "false", "", "false", "false", "false", "false", ""},
        {"", "", "", "", "", "", "", ""},
        {"a b", "a b", "a b", "a b", "a b", "a b", "a b", "a b"},
        {Json::array({1.0, nullptr, "x"}), "1,,x", "1,,x", "1,,x", "1,,x", "1.0,,x", "1.0,,x", "1.0,,x"},
        {Json::object(), "[object Object]", "[object Object]", "[object Object]", "[object Object]", "[object Object]",
         "[object Object]", "[object Object]"},
    };
    for (const auto& c : cases) {
        const std::string shown = dump_json(c.value);
        EXPECT_EQ(value_to_string(c.value), c.text) << shown;
        EXPECT_EQ(value_to_string_or_empty(c.value), c.or_empty) << shown;
        EXPECT_EQ(value_to_string_or_empty(&c.value), c.or_empty) << shown;
        EXPECT_EQ(js_string(c.value), c.js) << shown;
        EXPECT_EQ(js_string_or_undefined(c.value), c.or_undefined) << shown;
        EXPECT_EQ(json_to_js_string(c.value), c.json) << shown;
        EXPECT_EQ(json_to_js_string_or_undefined(c.value), c.json_or_undefined) << shown;
        EXPECT_EQ(json_to_js_string_or_empty(c.value), c.json_or_empty) << shown;
    }
}

TEST(JsString, MissingValuesAndFields) {
    const Json object = {{"n", 2.0}, {"z", nullptr}};
    EXPECT_EQ(js_string_or_undefined(nullptr), "undefined");
    EXPECT_EQ(value_to_string_or_empty(static_cast<const Json*>(nullptr)), "");
    EXPECT_EQ(field_to_js_string(object, "n"), "2");
    EXPECT_EQ(field_to_js_string(object, "z"), "null");
    EXPECT_EQ(field_to_js_string(object, "missing"), "undefined");
    EXPECT_EQ(field_to_js_string(Json::array(), "n"), "undefined");
    EXPECT_EQ(json_to_js_strings_or_empty(Json::array({0, "a", nullptr, 2.0})),
              (std::vector<std::string>{"", "a", "", "2.0"}));
    EXPECT_TRUE(json_to_js_strings_or_empty("a").empty());
}

}  // namespace
}  // namespace velmora
