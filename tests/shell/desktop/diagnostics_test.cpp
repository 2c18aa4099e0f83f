// The diagnostics a person copies into a report: the version, the setup check and the log, and
// never a stored secret, whichever of them a log line happens to carry.
#include "shell/desktop/diagnostics.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "shell/store/store.hpp"

namespace velmora {
namespace {

TEST(HideSecrets, HidesEveryStoredTextAndWhatReadsLikeAToken) {
    struct Case { const char* in; const char* want; };
    const std::vector<std::string> secrets{"sk-live-0123456789", "sk-live-0123", "abc"};
    for (auto [in, want] : std::initializer_list<Case>{
             {"key sk-live-0123456789 twice sk-live-0123456789", "key [hidden] twice [hidden]"},
             // The longer secret first, so a secret inside another leaves nothing of it behind.
             {"sk-live-0123 and sk-live-0123456789", "[hidden] and [hidden]"},
             // Texts shorter than four characters are ordinary words.
             {"abc stays", "abc stays"},
             {"Authorization: Bearer eyJhbGciOi.J9x-y_z rest", "Authorization: Bearer [hidden] rest"},
             {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [hidden]"},
             {"a basic setup", "a basic setup"},
             {"GET https://g.test/v1/models?key=AIzaSyX&alt=sse failed",
              "GET https://g.test/v1/models?key=[hidden]&alt=sse failed"},
             {"redirect ?code=4/0Adeu5&state=s1 and &access_token=ya29.a0", "redirect ?code=[hidden]&state=s1 and &access_token=[hidden]"},
             {"?monkey=banana and ?key= empty", "?monkey=banana and ?key= empty"},
             {"nothing secret here", "nothing secret here"},
         })
        EXPECT_EQ(hide_secrets(in, secrets), want) << in;
}

struct Diagnostics : ::testing::Test {
    boost::asio::io_context io;
    Store store{io.get_executor(), StoreArea{}, StoreArea{}};

    void SetUp() override {
        store.store_write_area(
            "local",
            Json{{"settings", {{"provider", "openai"},
                               {"keys", {{"openai", "sk-openai-key-0001"}, {"claude", "sk-ant-key-0002"}}},
                               {"custom", {{"baseUrl", "https://c.test/v1"}, {"apiKey", "custom-key-0003"}}},
                               {"googleClientSecret", "GOCSPX-secret-0004"}}},
                 {"googleAuth", {{"access", "ya29.access-0005"}, {"refresh", "1//refresh-0006"}, {"expires", 5}}},
                 {"mcpServers", Json::array({{{"id", "gh"},
                                              {"enabled", true},
                                              {"env", {{"GITHUB_TOKEN", "ghp_token-0007"}, {"DEBUG", "1"}}},
                                              {"headers", {{"X-Api-Key", "header-key-0008"}}}}})}});
    }
};

TEST_F(Diagnostics, TheReportHoldsVersionChecksAndLogButNoSecret) {
    const std::vector<std::string> log{"[providers] OpenAI answered 401 for sk-openai-key-0001 (attempt 1)",
                                       "[mcp] gh started with ghp_token-0007 and header-key-0008",
                                       "[store] saved ya29.access-0005 1//refresh-0006 GOCSPX-secret-0004",
                                       "[turn] custom-key-0003 sk-ant-key-0002"};
    const std::string text = diagnostics_text(store, "1.3.0", log);
    EXPECT_TRUE(text.starts_with("AI Velmora 1.3.0 on Linux\n\nSetup check: 100/100, Ready to work\n")) << text;
    EXPECT_NE(text.find("\n- AI provider: OK. OpenAI is configured and ready.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n- Connectors: Note. 0 of 1 enabled connector(s) are ready.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nLast 4 log lines:\n[providers] OpenAI answered 401 for [hidden] (attempt 1)\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("[store] saved [hidden] [hidden] [hidden]\n"), std::string::npos) << text;
    for (const char* secret : {"sk-openai-key-0001", "sk-ant-key-0002", "custom-key-0003", "GOCSPX-secret-0004",
                               "ya29.access-0005", "1//refresh-0006", "ghp_token-0007", "header-key-0008"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
}

TEST_F(Diagnostics, NoLogLinesSaySo) {
    const std::string text = diagnostics_text(store, "1.3.0", {});
    EXPECT_TRUE(text.ends_with("\nNo log lines yet.\n")) << text;
}

}  // namespace
}  // namespace velmora
