#include "tools/mcp/mcp_settings.hpp"

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

Json parse(const char* text) { return parse_json(text).value(); }

Json expiring_in(int64_t ms) { return Json{{"access", "a"}, {"expires", static_cast<int64_t>(now_ms()) + ms}}; }

TEST(McpSettings, ATokenExpiresWithinAMinute) {
    struct Case {
        const char* what;
        Json record;
        bool expiring;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"30 s ahead", expiring_in(30000), true},
             {"exactly 60 s ahead", expiring_in(60000), true},
             {"61 s ahead", expiring_in(61000), false},
             {"an hour ago", expiring_in(-3600000), true},
             {"as a text", Json{{"expires", std::to_string(now_ms() + 3600000)}}, false},
             {"an unreadable text", parse(R"({"expires": "tomorrow"})"), true},
             {"zero", parse(R"({"expires": 0})"), true},
             {"no expires", parse(R"({"access": "a"})"), true},
             {"not an object", parse(R"("a")"), true},
         })
        EXPECT_EQ(mcp_token_expiring(c.record), c.expiring) << c.what;
}

TEST(McpSettings, TheFingerprintCoversWhatTheConnectionIsBuiltFrom) {
    EXPECT_EQ(mcp_config_fingerprint(parse(R"({"id": "a", "name": "A", "enabled": true, "command": "srv",
                                                "args": ["-v"], "env": {"K": "1"}, "other": 1})")),
              R"({"t":"stdio","c":"srv","a":["-v"],"e":{"K":"1"},"u":"","h":{}})");
    EXPECT_EQ(mcp_config_fingerprint(parse(R"({"transport": "http", "url": "https://x/mcp",
                                                "headers": {"Authorization": "Bearer t"}})")),
              R"({"t":"http","c":"","a":[],"e":{},"u":"https://x/mcp","h":{"Authorization":"Bearer t"}})");
    EXPECT_EQ(mcp_config_fingerprint(parse(R"({"transport": 5, "command": 7})")),
              R"({"t":"stdio","c":7,"a":[],"e":{},"u":"","h":{}})");

    struct Case {
        const char* what;
        const char* a;
        const char* b;
        bool same;
    };
    for (auto [what, a, b, same] : std::initializer_list<Case>{
             {"a new name", R"({"id": "a", "name": "A", "command": "x"})", R"({"id": "a", "name": "B", "command": "x"})", true},
             {"enabled changed", R"({"enabled": true, "command": "x"})", R"({"enabled": 1, "command": "x"})", true},
             {"other args", R"({"command": "x", "args": ["1"]})", R"({"command": "x", "args": ["2"]})", false},
             {"env reordered", R"({"command": "x", "env": {"A": "1", "B": "2"}})",
              R"({"command": "x", "env": {"B": "2", "A": "1"}})", false},
             {"a new token", R"({"transport": "http", "headers": {"Authorization": "Bearer 1"}})",
              R"({"transport": "http", "headers": {"Authorization": "Bearer 2"}})", false},
         })
        EXPECT_EQ(mcp_config_fingerprint(parse(a)) == mcp_config_fingerprint(parse(b)), same) << what;
}

TEST(McpSettings, AnEnabledHttpEntryGetsItsBearerHeader) {
    struct Case {
        const char* what;
        const char* item;
        std::optional<std::string> token;
        const char* resolved;
    };
    for (auto [what, item, token, resolved] : std::initializer_list<Case>{
             {"added to the headers", R"({"enabled": true, "transport": "http", "headers": {"X-A": "1"}})", "t",
              R"({"enabled":true,"transport":"http","headers":{"X-A":"1","Authorization":"Bearer t"}})"},
             {"headers made when missing", R"({"enabled": true, "transport": "http"})", "t",
              R"({"enabled":true,"transport":"http","headers":{"Authorization":"Bearer t"}})"},
             {"headers that are not an object", R"({"enabled": true, "transport": "http", "headers": [1]})", "t",
              R"({"enabled":true,"transport":"http","headers":{"Authorization":"Bearer t"}})"},
             {"a truthy enabled that does not connect", R"({"enabled": 1, "transport": "http"})", "t",
              R"({"enabled":1,"transport":"http","headers":{"Authorization":"Bearer t"}})"},
             {"no token", R"({"enabled": true, "transport": "http"})", std::nullopt,
              R"({"enabled":true,"transport":"http","headers":{}})"},
             {"an empty token", R"({"enabled": true, "transport": "http"})", "",
              R"({"enabled":true,"transport":"http","headers":{}})"},
             {"an authorization of its own", R"({"enabled": true, "transport": "http", "headers": {"authorization": "x"}})",
              "t", R"({"enabled":true,"transport":"http","headers":{"authorization":"x"}})"},
             {"stdio stays as it is", R"({"enabled": true, "command": "x"})", "t", R"({"enabled":true,"command":"x"})"},
             {"disabled stays as it is", R"({"enabled": false, "transport": "http"})", "t",
              R"({"enabled":false,"transport":"http"})"},
             {"HTTP in capitals is not http", R"({"enabled": true, "transport": "HTTP"})", "t",
              R"({"enabled":true,"transport":"HTTP"})"},
         })
        EXPECT_EQ(dump_json(resolve_mcp_entry(parse(item), token)), resolved) << what;
}

TEST(McpSettings, TheRefreshSendsTheRecordsFieldsAndKeepsItsOtherKeys) {
    using Fields = TokenFormFields;
    struct Case {
        const char* record;
        Fields fields;
    };
    for (const auto& c : std::initializer_list<Case>{
             {R"({"refresh": "r", "clientId": "c", "clientSecret": "s", "scope": "x y"})",
              {{"grant_type", "refresh_token"}, {"refresh_token", "r"}, {"client_id", "c"}, {"client_secret", "s"},
               {"scope", "x y"}}},
             {R"({"refresh": "r", "clientSecret": "", "scope": null})",
              {{"grant_type", "refresh_token"}, {"refresh_token", "r"}, {"client_id", ""}}},
             {R"({"refresh": 12, "clientId": false})",
              {{"grant_type", "refresh_token"}, {"refresh_token", "12"}, {"client_id", ""}}},
         })
        EXPECT_EQ(mcp_refresh_fields(parse(c.record)), c.fields) << c.record;

    const Json next = refreshed_mcp_auth(parse(R"({"clientId": "c", "access": "old", "note": 1})"),
                                         parse(R"({"access_token": "new", "refresh_token": "r2", "expires_in": 60})"));
    std::vector<std::string> keys;
    for (auto it = next.begin(); it != next.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"clientId", "access", "note", "refresh", "expires"}));
    EXPECT_EQ(next["access"], "new");
    EXPECT_EQ(next["refresh"], "r2");
    EXPECT_EQ(dump_json(refreshed_mcp_auth(Json("broken"), parse(R"({"access_token": "new"})"))["refresh"]), "null");
}

}  // namespace
}  // namespace velmora
