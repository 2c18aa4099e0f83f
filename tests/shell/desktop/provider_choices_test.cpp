// The side panel's model menu: what the chosen provider still needs, which providers a person
// may switch to, and a switch that keeps every other setting and never names a secret.
#include "shell/desktop/provider_choices.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "shell/store/store.hpp"

namespace velmora {
namespace {

Json parse(const char* text) { return parse_json(text).value(); }

std::vector<std::string> ready_ids(const Json& choices) {
    std::vector<std::string> out;
    for (const Json& c : choices["choices"])
        if (c["ready"] == true) out.push_back(c["id"].get<std::string>());
    return out;
}

TEST(ProviderChoices, TheChosenProviderSaysWhatItStillNeeds) {
    struct Case {
        const char* local;  // the stored "local" area
        const char* provider;
        bool ready;
        const char* needs;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"{}", "cloud", false, "Link this computer to your AI Velmora account."},
             {R"({"settings": {"provider": "claude"}})", "claude", false, "Claude needs an API key."},
             {R"({"settings": {"provider": "openai", "openaiAuth": "chatgpt", "keys": {"openai": "sk"}}})", "openai", false,
              "OpenAI needs you to sign in with your ChatGPT account."},
             {R"({"settings": {"provider": "openai", "openaiAuth": "chatgpt"}, "chatgptAuth": {"access": "tok"}})", "openai",
              true, ""},
             {R"({"settings": {"provider": "gemini", "geminiAuth": "google"}})", "gemini", false,
              "Google Gemini needs you to sign in with Google."},
             {R"({"settings": {"provider": "gemini", "keys": {"gemini": "  "}}})", "gemini", false,
              "Google Gemini needs an API key."},
             {R"({"settings": {"provider": "custom", "custom": {"baseUrl": "http://127.0.0.1:9"}}})", "custom", true, ""},
             {R"({"settings": {"provider": "custom"}})", "custom", false, "The custom endpoint needs its address."},
             {R"({"settings": {"provider": "local", "local": {"running": false}}})", "local", false,
              "The local model is not running. Start it in the Models section."},
             {R"({"settings": {"provider": "Cloud"}})", "Cloud", false,
              "The chosen provider is not one this version knows. Choose another one."},
         }) {
        asio::io_context io;
        Store store(io.get_executor(), StoreArea{}, StoreArea{});
        store.store_write_area("local", parse(c.local));
        const Json got = provider_choices(store);
        EXPECT_EQ(got["provider"], c.provider) << c.local;
        EXPECT_EQ(got["ready"], c.ready) << c.local;
        EXPECT_EQ(got["needs"], c.needs) << c.local;
        // The cloud is fixed by linking this computer; the others among the providers.
        const bool link = std::string(c.provider) == "cloud" && !c.ready;
        EXPECT_EQ(got["fix"]["section"], link ? "account" : "providers") << c.local;
        EXPECT_EQ(got["fix"]["label"], link ? "Sign in to AI Velmora" : "Set up providers…") << c.local;
    }
}

TEST(ProviderChoices, TheMenuListsEveryProviderWithItsModelAndNoSecret) {
    asio::io_context io;
    Store store(io.get_executor(), StoreArea{}, StoreArea{});
    store.store_write_area("local", parse(R"({
        "settings": {"provider": "custom", "keys": {"claude": "sk-ant-secret"}, "custom": {"baseUrl": "http://127.0.0.1:9",
                     "apiKey": "sk-custom-secret"}, "models": {"custom": "  fake-model ", "claude": "claude-x"}},
        "googleAuth": {"access": "ya29.secret"}})"));
    const Json got = provider_choices(store);
    EXPECT_EQ(got["label"], "Custom endpoint");
    EXPECT_EQ(got["model"], "fake-model");
    EXPECT_EQ(ready_ids(got), (std::vector<std::string>{"claude", "custom"})) << "a Google sign-in counts only under geminiAuth google";
    EXPECT_EQ(got["choices"][1]["model"], "claude-x");
    EXPECT_EQ(got["choices"].size(), 6u);
    const std::string text = dump_json(got);
    for (const char* secret : {"sk-ant-secret", "sk-custom-secret", "ya29.secret", "127.0.0.1"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(ProviderChoices, ChoosingKeepsEveryOtherSettingAndRefusesAnUnknownId) {
    asio::io_context io;
    Store store(io.get_executor(), StoreArea{}, StoreArea{});
    store.store_write_area("local", parse(R"({"settings": {"provider": "cloud", "maxSteps": 7, "colour": "teal"}})"));
    const auto chosen = choose_provider(store, "claude");
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ((*chosen)["provider"], "claude");
    EXPECT_EQ(dump_json(store.store_get("settings")), R"({"provider":"claude","maxSteps":7,"colour":"teal"})");

    const auto refused = choose_provider(store, "Claude");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "That model provider is not known to this version.");
    EXPECT_EQ(store.store_get("settings")["provider"], "claude");

    // No stored settings at all: the choice alone is written.
    store.store_remove_items("local", {"settings"});
    ASSERT_TRUE(choose_provider(store, "local").has_value());
    EXPECT_EQ(dump_json(store.store_get("settings")), R"({"provider":"local"})");
}

}  // namespace
}  // namespace velmora
