// Argument texts and numbers as the tools read them, and the addresses tool calls act on.
#include "tools/tool_values.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tools/tool_urls.hpp"
#include "util/js_string.hpp"

namespace velmora {
namespace {

TEST(ToolValues, TextsFollowJavaScriptsString) {
    struct Case {
        Json value;
        const char* js;
        const char* opt;
    };
    const std::vector<Case> cases = {
        {Json::array({1, nullptr, "a", Json::array({2, 3})}), "1,,a,2,3", "1,,a,2,3"},
        {Json::object(), "[object Object]", "[object Object]"},
        {nullptr, "undefined", ""},
        {3.5, "3.5", "3.5"},
        {7, "7", "7"},
        {0, "0", ""},
        {false, "false", ""},
        {true, "true", "true"},
        {"", "", ""},
        {"text", "text", "text"},
        {Json::array(), "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_to_js_string_or_undefined(c.value), c.js) << dump_json(c.value);
        EXPECT_EQ(json_to_js_string_or_empty(c.value), c.opt) << dump_json(c.value);
    }
    EXPECT_EQ(json_to_js_strings_or_empty(Json::array({0, "a", nullptr, 2})), (std::vector<std::string>{"", "a", "", "2"}));
    EXPECT_TRUE(json_to_js_strings_or_empty("a").empty());
}

TEST(ToolValues, CoordinatesRoundHalfUpAndClamp) {
    struct Case {
        Json value;
        int32_t want;
    };
    const std::vector<Case> cases = {
        {2.5, 3}, {-2.5, -2}, {"12", 12}, {"x", 0}, {nullptr, 0}, {1e12, 2147483647}, {-1e12, -2147483648LL},
        {std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(value_to_int(c.value), c.want) << dump_json(c.value);
}

TEST(ToolValues, IntegersAndFloatsAreNeverEqual) {
    EXPECT_TRUE(json_value_ne(Json(1), Json(1.0)));
    EXPECT_FALSE(json_value_ne(Json(1), Json(1u)));
    EXPECT_TRUE(json_value_ne(Json(-1), Json(-1.0)));
    EXPECT_FALSE(json_value_ne(Json{{"a", 1}, {"b", 2}}, Json{{"b", 2}, {"a", 1}}));
    EXPECT_TRUE(json_value_ne(Json::array({1, 2}), Json::array({2, 1})));
    EXPECT_TRUE(json_value_ne(Json("1"), Json(1)));
}

TEST(ToolUrls, AddressArgumentsAreCompleted) {
    struct Case {
        const char* in;
        const char* want;
    };
    for (const auto& [in, want] : std::initializer_list<Case>{
             {"", ""},
             {"   ", ""},
             {" example.com ", "https://example.com"},
             {"http://a.example", "http://a.example"},
             {"git+ssh://host/x", "git+ssh://host/x"},
             {"about:blank", "about:blank"},
             {"ABOUT:config", "ABOUT:config"},
             {"chrome:x", "chrome:x"},
             {"edge:", "edge:"},
             {"mailto:a@b.example", "https://mailto:a@b.example"},
             {"1http://x", "https://1http://x"},
         })
        EXPECT_EQ(normalize_tool_url(in), want) << in;

    for (const auto& [in, want] : std::initializer_list<Case>{
             {"HTTPS://a.example", "HTTPS://a.example"},
             {"a.example", "https://a.example"},
             {"", ""},
             {" http://a.example ", "http://a.example"},
             {"about:blank", "about:blank"},
         })
        EXPECT_EQ(navigate_target_url(in), want) << in;
}

TEST(ToolUrls, TheSiteIsTheLowerCaseAsciiHost) {
    struct Case {
        const char* url;
        const char* host;
    };
    for (const auto& [url, host] : std::initializer_list<Case>{
             {"https://Shop.EXAMPLE:8443/a?b#c", "shop.example"},
             {"https://bücher.example/", "xn--bcher-kva.example"},
             {"http://[::1]:8080/", "[::1]"},
             {"http://127.0.0.1/", "127.0.0.1"},
             {"file:///etc/passwd", ""},
             {"example.com/path", ""},
             {"not a url", ""},
             {"https://exa mple/", ""},
             {"", ""},
             // Read as the HTTP client reads it, so a site rule meets the host a request goes to:
             // numeric IPv4 forms written out, a broken escape in the path no reason to lose the
             // host, a host the client would refuse no site at all.
             {"http://127.1/", "127.0.0.1"},
             {"http://0x7f.1/", "127.0.0.1"},
             {"https://a.example/%zz", "a.example"},
             {"https://a.example/ spaced path", "a.example"},
             {"https://a<b.example/", ""},
         })
        EXPECT_EQ(site_host(url), host) << url;
}

}  // namespace
}  // namespace velmora
