#include "brain/turn/provider_errors.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ProviderErrors, CreditsTextIsExact) {
    EXPECT_EQ(kOutOfCreditsText.size(), 92u);  // bytes of UTF-8: 88 characters, two of them three bytes long
    EXPECT_NE(kOutOfCreditsText.find("\xE2\x80\x94"), std::string_view::npos);
    EXPECT_NE(kOutOfCreditsText.find("can\xE2\x80\x99t"), std::string_view::npos);
}

TEST(ProviderErrors, StatusMatchersReadTheWholeNextCharacter) {
    struct Case { const char* text; const char* code; bool want; };
    const std::vector<Case> cases = {
        {"402", "402", true},        {"402 Payment", "402", true}, {"402\xC3\xA9", "402", true},
        {"402:", "402", true},       {"4020", "402", false},       {"402a", "402", false},
        {"402_", "402", false},      {"40", "402", false},         {"", "402", false},
        {" 402", "402", false},      {"401 Unauthorized", "401", true},
    };
    for (const auto& c : cases) EXPECT_EQ(starts_with_status(c.text, c.code), c.want) << c.text;

    struct Case5 { const char* text; bool want; };
    const std::vector<Case5> cases5 = {
        {"500", true},  {"503 Service", true}, {"599\xC3\xA9", true}, {"50 x", false}, {"5xx", false},
        {"5000", false}, {"503x", false},      {"403 ", false},       {"", false},     {"5", false},
    };
    for (const auto& c : cases5) EXPECT_EQ(starts_with_5xx(c.text), c.want) << c.text;
}

TEST(ProviderErrors, ClassificationTable) {
    struct Case { const char* text; const char* category; const char* action; };
    const std::vector<Case> cases = {
        {"No API key or base URL set for the custom provider. Open Settings (gear icon) and configure your "
         "endpoint.", "no-key", "open-settings"},
        {"Not signed in to AI Velmora. Open the model menu and sign in to use the cloud models.", "auth",
         "open-settings"},
        {"Your AI Velmora session expired.", "auth", "open-settings"},
        {"Not signed in to ChatGPT. Open the model menu.", "generic", ""},
        {"402 Payment Required — nope", "billing", "open-billing"},
        {"Your credit balance is too low", "billing", "open-billing"},
        {"401 Unauthorized — bad key", "auth", "open-settings"},
        {"403 Forbidden", "auth", "open-settings"},
        {"4010 something", "generic", ""},
        {"API key not valid. Please pass a valid API key.", "auth", "open-settings"},
        {"429 Too Many Requests — daily/free-tier quota reached", "quota", "open-settings"},
        {"429 Too Many Requests", "rate-limit", ""},
        {"You hit a Rate Limit, slow down", "rate-limit", ""},
        {"500", "server", ""},
        {"503 Service Unavailable", "server", ""},
        {"50 broken", "generic", ""},
        {"5xx broken", "generic", ""},
        {"The model is Overloaded", "server", ""},
        {"Connection refused", "network", ""},
        {"Failed to fetch", "network", ""},
        {"The assistant cannot read this browser page.", "page-restricted", ""},
        {"Some sites BLOCK EXTENSIONS", "page-restricted", ""},
        {"", "generic", ""},
        {"Something odd happened", "generic", ""},
    };
    for (const auto& c : cases) {
        const ProviderErrorClass got = classify_provider_error_text(c.text);
        EXPECT_EQ(got.category, c.category) << c.text;
        EXPECT_EQ(got.action, c.action) << c.text;
    }
}

TEST(ProviderErrors, EventKeepsTheTextExceptForBilling) {
    std::vector<Json> events;
    const BrainEventSink sink = [&](Json e) { events.push_back(std::move(e)); };
    classify_provider_error(sink, "Connection Reset By Peer");
    classify_provider_error(sink, "402 Payment Required — provider words");
    classify_provider_error(sink, "");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(dump_json(events[0]),
              R"({"type":"error","error":"Connection Reset By Peer","category":"network","action":""})");
    EXPECT_EQ(events[1]["error"], std::string(kOutOfCreditsText));
    EXPECT_EQ(events[1]["category"], "billing");
    EXPECT_EQ(events[1]["action"], "open-billing");
    EXPECT_FALSE(events[1].contains("conv"));
    EXPECT_EQ(dump_json(events[2]), R"({"type":"error","error":"","category":"generic","action":""})");
}

}  // namespace
}  // namespace velmora
