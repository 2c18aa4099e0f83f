#include "settings/settings.hpp"

#include <cmath>
#include <limits>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "brain/rules/agents.hpp"
#include "shell/store/store.hpp"
#include "support/golden.hpp"

namespace velmora {
namespace {

Json parse(const char* text) { return parse_json(text).value(); }

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(Settings, DefaultsMatchTheGoldenDumpInOrder) {
    const Json defaults = default_settings();
    EXPECT_EQ(defaults.size(), 43u);
    EXPECT_TRUE(testing::matches_golden("tests/settings/golden/default_settings.json", dump_json(defaults, 2) + "\n"));
}

TEST(Settings, AnythingButAnObjectResolvesToTheDefaults) {
    const std::string want = dump_json(default_settings());
    for (const char* stored : {"null", "[]", "[1,2]", "\"text\"", "7", "{}"})
        EXPECT_EQ(dump_json(resolve_settings(parse(stored))), want) << stored;
}

TEST(Settings, ClampedKeysRoundHalfUpAndFallBackOnNonNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { const char* key; Json stored; int64_t want; };
    const std::vector<Case> cases = {
        {"maxTokens", 100000, 32000},     {"maxTokens", "1000", 1000},      {"maxTokens", 300.5, 301},
        {"maxTokens", 300.49, 300},       {"maxTokens", "abc", 8192},       {"maxTokens", nullptr, 256},
        {"maxTokens", true, 256},         {"maxTokens", false, 256},        {"maxTokens", "", 256},
        {"maxTokens", " 4096 ", 4096},    {"maxTokens", "1e4", 10000},      {"maxTokens", nan, 8192},
        {"maxTokens", inf, 8192},         {"maxTokens", -inf, 8192},        {"maxTokens", -1e300, 256},
        {"maxTokens", parse("[]"), 8192}, {"maxTokens", parse("{}"), 8192}, {"maxTokens", 32000, 32000},
        {"maxTokens", 256, 256},          {"maxTokens", 255.4, 256},        {"maxTokens", "Infinity", 8192},
        {"maxSteps", 0, 1},               {"maxSteps", -5, 1},              {"maxSteps", 500, 120},
        {"maxSteps", 0.5, 1},             {"maxSteps", 119.5, 120},         {"maxSteps", "12.7", 13},
        {"maxSteps", "twelve", 40},       {"maxSteps", nan, 40},            {"maxSteps", parse("[3]"), 40},
        {"ragTopK", 11, 10},              {"ragTopK", 0, 1},                {"ragTopK", "6", 6},
        {"ragTopK", 2.5, 3},              {"ragTopK", "x", 4},              {"ragTopK", nullptr, 1},
        {"maxSubagents", 9, 5},           {"maxSubagents", parse("[]"), 3}, {"maxSubagents", 1.49, 1},
        {"maxSubagents", "4", 4},         {"maxSubagents", -0.2, 1},        {"maxSubagents", nan, 3},
    };
    for (const auto& c : cases) {
        Json stored = Json::object();
        stored[c.key] = c.stored;
        const Json got = resolve_settings(stored)[c.key];
        EXPECT_TRUE(got.is_number_integer()) << c.key << " " << dump_json(c.stored);
        EXPECT_TRUE(json_equal(got, Json(c.want))) << c.key << " " << dump_json(c.stored) << " -> " << dump_json(got);
    }
}

TEST(Settings, MissingClampedKeysKeepTheirDefaults) {
    const Json s = resolve_settings(parse(R"({"provider": "openai"})"));
    EXPECT_EQ(dump_json(s["maxTokens"]), "8192");
    EXPECT_EQ(dump_json(s["maxSteps"]), "40");
    EXPECT_EQ(dump_json(s["ragTopK"]), "4");
    EXPECT_EQ(dump_json(s["maxSubagents"]), "3");
    EXPECT_EQ(s["reasoningEffort"], "high");
}

TEST(Settings, EnumeratedKeysAreNormalised) {
    struct Case { const char* key; Json stored; Json want; };
    const std::vector<Case> cases = {
        {"reasoningEffort", "minimal", "minimal"}, {"reasoningEffort", "low", "low"},
        {"reasoningEffort", "high", "high"},       {"reasoningEffort", "medium", "medium"},
        {"reasoningEffort", "HIGH", "medium"},     {"reasoningEffort", " low", "medium"},
        {"reasoningEffort", 3, "medium"},          {"reasoningEffort", nullptr, "medium"},
        {"showThinking", false, false},            {"showThinking", true, true},
        {"showThinking", 0, true},                 {"showThinking", "false", true},
        {"showThinking", nullptr, true},           {"planning", false, false},
        {"planning", parse("[]"), true},           {"planning", "", true},
        {"openaiAuth", "chatgpt", "chatgpt"},      {"openaiAuth", "ChatGPT", "apikey"},
        {"openaiAuth", "apikey", "apikey"},        {"openaiAuth", 1, "apikey"},
        {"openaiAuth", "chatgpt ", "apikey"},      {"geminiAuth", "google", "google"},
        {"geminiAuth", "Google", "apikey"},        {"geminiAuth", "oauth", "apikey"},
        {"geminiAuth", true, "apikey"},            {"googleProject", 42, ""},
        {"googleProject", " my-project ", " my-project "},
        {"googleClientId", nullptr, ""},           {"googleClientSecret", parse("{}"), ""},
        {"googleClientSecret", "s3cret", "s3cret"},
    };
    for (const auto& c : cases) {
        Json stored = Json::object();
        stored[c.key] = c.stored;
        const Json got = resolve_settings(stored)[c.key];
        EXPECT_TRUE(json_equal(got, c.want)) << c.key << " " << dump_json(c.stored) << " -> " << dump_json(got);
    }
}

TEST(Settings, NestedObjectsMergePerKeyExceptLocal) {
    const Json s = resolve_settings(parse(
        R"({"keys": {"extra": "x", "openai": "sk-1"}, "models": null, "custom": "oops",
            "cloud": {"baseUrl": "https://c.example"}, "userProfile": {"share": false},
            "local": {"port": 8080}})"));
    EXPECT_EQ(keys_of(s["keys"]), (std::vector<std::string>{"claude", "openai", "gemini", "extra"}));
    EXPECT_EQ(s["keys"]["openai"], "sk-1");
    EXPECT_EQ(dump_json(s["models"]), dump_json(default_settings()["models"]));
    EXPECT_EQ(dump_json(s["custom"]), R"({"baseUrl":"","apiKey":""})");
    EXPECT_EQ(dump_json(s["cloud"]), R"({"baseUrl":"https://c.example"})");
    EXPECT_EQ(dump_json(s["userProfile"]), R"({"name":"","role":"","location":"","about":"","share":false})");
    EXPECT_EQ(dump_json(s["local"]), R"({"port":8080})");
    EXPECT_TRUE(resolve_settings(parse(R"({"local": null})"))["local"].is_null());
}

TEST(Settings, UnknownKeysFollowTheDefaultsInStoredOrder) {
    const Json s = resolve_settings(parse(
        R"({"zeta": 1, "maxSteps": 7, "workflowHookPort": 9300, "provider": "claude", "alpha": [true],
            "taskBudgetEuro": -1, "longTaskMaxRounds": 99, "theme": 5})"));
    const auto keys = keys_of(s);
    ASSERT_EQ(keys.size(), 46u);
    const auto defaults = keys_of(default_settings());
    EXPECT_TRUE(std::equal(defaults.begin(), defaults.end(), keys.begin()));
    EXPECT_EQ(keys[43], "zeta");
    EXPECT_EQ(keys[44], "workflowHookPort");
    EXPECT_EQ(keys[45], "alpha");
    EXPECT_EQ(dump_json(s["workflowHookPort"]), "9300");
    EXPECT_EQ(s["provider"], "claude");
    // Keys that their own readers clamp come back exactly as stored.
    EXPECT_EQ(dump_json(s["taskBudgetEuro"]), "-1");
    EXPECT_EQ(dump_json(s["longTaskMaxRounds"]), "99");
    EXPECT_EQ(dump_json(s["theme"]), "5");
}

TEST(ProviderParams, BaseUrlPerProvider) {
    const std::string builtin = std::string(kBuiltinCloudBaseUrl) + "/v1";
    struct Case { const char* provider; const char* settings; std::string want; };
    const std::vector<Case> cases = {
        {"cloud", R"({"cloud": {"baseUrl": "https://cloud.example//"}})", "https://cloud.example/v1"},
        {"cloud", R"({"cloud": {"baseUrl": "  https://cloud.example/api/ "}})", "https://cloud.example/api/v1"},
        {"cloud", R"({"cloud": {"baseUrl": ""}})", builtin},
        {"cloud", R"({"cloud": {"baseUrl": "   "}})", builtin},
        {"cloud", R"({"cloud": {"baseUrl": 7}})", builtin},
        {"cloud", R"({})", builtin},
        {"local", R"({"local": {"port": 8080}})", "http://127.0.0.1:8080/v1"},
        {"local", R"({"local": {"port": 1}})", "http://127.0.0.1:1/v1"},
        {"local", R"({"local": {"port": 65535}})", "http://127.0.0.1:65535/v1"},
        {"local", R"({"local": {"port": 0}})", ""},
        {"local", R"({"local": {"port": 70000}})", ""},
        {"local", R"({"local": {"port": -1}})", ""},
        {"local", R"({"local": {"port": 8080.5}})", ""},
        {"local", R"({"local": {"port": "8080"}})", ""},
        {"local", R"({"local": null})", ""},
        {"custom", R"({"custom": {"baseUrl": "  https://llm.example/v1/ "}})", "https://llm.example/v1"},
        {"custom", R"({"custom": {"baseUrl": "https://llm.example///"}})", "https://llm.example"},
        {"custom", R"({"custom": {"baseUrl": false}})", ""},
        {"openai", R"({"custom": {"baseUrl": "https://llm.example"}})", ""},
        {"claude", R"({})", ""},
        {"Cloud", R"({})", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(provider_params(parse(c.settings), c.provider, "m", nullptr).baseUrl, c.want)
            << c.provider << " " << c.settings;
}

TEST(CloudBaseUrl, TheSettingFirstThenTheStoredSessionThenTheBuiltInAddress) {
    boost::asio::io_context io;
    struct Case { const char* settings; const char* session; std::string want; };
    const std::string builtin(kBuiltinCloudBaseUrl);
    for (const auto& c : std::initializer_list<Case>{
             {R"({"cloud": {"baseUrl": "  https://eu.cloud.example//  "}})", "null", "https://eu.cloud.example"},
             {R"({"cloud": {"baseUrl": "https://mine.example"}})",
              R"({"accessToken": "t", "baseUrl": "https://session.example/"})", "https://mine.example"},
             {R"({"cloud": {"baseUrl": "   "}})", R"({"accessToken": "t", "baseUrl": "https://session.example/"})",
              "https://session.example"},
             {"null", R"({"accessToken": "", "baseUrl": "https://session.example"})", builtin},
             {R"({"cloud": {"baseUrl": 7}})", R"({"accessToken": "t"})", builtin},
             {"null", "null", builtin},
         }) {
        Store store(io.get_executor(), StoreArea{}, StoreArea{});
        store.store_set_key("settings", parse(c.settings));
        store.store_set_key("cloudSession", parse(c.session));
        EXPECT_EQ(cloud_base_url(store), c.want) << c.settings << " " << c.session;
    }
}

TEST(ProviderParams, FieldsTakeTheirFallbacks) {
    const auto defaults = provider_params(resolve_settings(Json()), "openai", "gpt-x", nullptr);
    EXPECT_EQ(defaults.provider, "openai");
    EXPECT_EQ(defaults.model, "gpt-x");
    EXPECT_EQ(defaults.maxTokens, 8192u);
    EXPECT_EQ(defaults.reasoningEffort, "high");
    EXPECT_EQ(defaults.openaiAuth, "apikey");
    EXPECT_FALSE(defaults.temperature);
    EXPECT_FALSE(defaults.topP);
    EXPECT_FALSE(defaults.isCloud);
    EXPECT_TRUE(defaults.showThinking);

    const auto raw = provider_params(
        parse(R"({"maxTokens": 0, "temperature": 0, "topP": 0.9, "reasoningEffort": "", "openaiAuth": "",
                  "geminiAuth": 3, "showThinking": "false", "keys": {"openai": "  sk-abc \n"}})"),
        "openai", "", nullptr);
    EXPECT_EQ(raw.maxTokens, 8192u);
    ASSERT_TRUE(raw.temperature);
    EXPECT_EQ(*raw.temperature, 0.0);
    ASSERT_TRUE(raw.topP);
    EXPECT_EQ(*raw.topP, 0.9);
    EXPECT_EQ(raw.reasoningEffort, "medium");
    EXPECT_EQ(raw.openaiAuth, "apikey");
    EXPECT_EQ(raw.geminiAuth, "apikey");
    EXPECT_TRUE(raw.showThinking);
    EXPECT_EQ(raw.apiKey, "sk-abc");

    struct Case { const char* settings; uint32_t want; };
    for (auto [settings, want] : std::initializer_list<Case>{{R"({"maxTokens": "2000"})", 8192},
                                                             {R"({"maxTokens": 2000})", 2000},
                                                             {R"({"maxTokens": 1e12})", 4294967295u},
                                                             {R"({"maxTokens": 512.9})", 512}})
        EXPECT_EQ(provider_params(parse(settings), "cloud", "", nullptr).maxTokens, want) << settings;

    const auto cloud = provider_params(parse(R"({"showThinking": false, "temperature": null})"), "cloud", "", nullptr);
    EXPECT_TRUE(cloud.isCloud);
    EXPECT_FALSE(cloud.showThinking);
    EXPECT_FALSE(cloud.temperature);
}

TEST(ProviderParams, ApiKeyComesFromTheProvidersOwnPlace) {
    const Json s = parse(R"({"keys": {"claude": " ck ", "Claude": "wrong-case", "gemini": 5},
                             "custom": {"apiKey": "cu"}, "local": {"apiKey": "lo "}})");
    struct Case { const char* provider; const char* want; };
    for (auto [provider, want] : std::initializer_list<Case>{
             {"claude", "ck"}, {"Claude", "wrong-case"}, {"custom", "cu"}, {"local", "lo"}, {"gemini", ""},
             {"openai", ""}, {"anthropic", ""}})
        EXPECT_EQ(provider_api_key(s, provider), want) << provider;
    EXPECT_EQ(provider_api_key(parse(R"({"keys": "nope"})"), "claude"), "");
}

TEST(ProviderIds, CanonicalNamesAliasesAndSplits) {
    struct Case { const char* text; const char* want; };
    for (auto [text, want] : std::initializer_list<Case>{
             {"cloud", "cloud"}, {"openai", "openai"}, {"google", "gemini"}, {"custom", "custom"},
             {"anthropic", "claude"}, {"openrouter", "custom"}, {"Anthropic", ""}, {"gemini", ""},
             {"claude", ""}, {"local", ""}, {"", ""}})
        EXPECT_EQ(canonical_provider(text).value_or(""), want) << text;
    EXPECT_EQ(provider_alias("claude"), "anthropic");
    EXPECT_EQ(provider_alias("gemini"), "google");
    EXPECT_EQ(provider_alias("openai"), "openai");

    struct Split { const char* model; const char* prefix; const char* rest; };
    for (auto [model, prefix, rest] : std::initializer_list<Split>{
             {"openrouter/anthropic/claude-x", "openrouter", "anthropic/claude-x"},
             {" Gemini / pro-2 ", "google", "pro-2"},
             {"claude/x", "anthropic", "x"},
             {"/x", "", ""},
             {"x/", "", ""},
             {"x/  ", "", ""},
             {"plain", "", ""}}) {
        const auto got = split_provider_model(model);
        EXPECT_EQ(got ? got->prefix : "", prefix) << model;
        EXPECT_EQ(got ? got->rest : "", rest) << model;
    }
}

TEST(ProviderModels, AgentModelAppliesOrSwitchesTheProvider) {
    struct Case { const char* provider; const char* model; bool pinned; const char* want_provider;
                  const char* want_key; const char* want_model; bool applied; };
    const std::vector<Case> cases = {
        {"custom", "anthropic/claude-x", false, "custom", "custom", "anthropic/claude-x", true},
        {"custom", "anthropic/claude-x", true, "claude", "claude", "claude-x", true},
        {"openai", "anthropic/claude-x", false, "claude", "claude", "claude-x", true},
        {"custom", "openrouter/x", false, "custom", "custom", "x", true},
        {"custom", "custom/y", false, "custom", "custom", "y", true},
        {"openai", "gemini/pro", false, "gemini", "gemini", "pro", true},
        {"openai", "local/m", false, "openai", "openai", "local/m", true},
        {"claude", "  sonnet  ", false, "claude", "claude", "sonnet", true},
        {"claude", "/lead", false, "claude", "claude", "/lead", true},
        {"claude", "   ", false, "claude", "", "", false},
    };
    for (const auto& c : cases) {
        Json settings = resolve_settings(Json{{"provider", c.provider}});
        const auto got = apply_agent_model(settings, c.model, c.pinned);
        EXPECT_EQ(got.applied, c.applied) << c.provider << " " << c.model;
        EXPECT_EQ(got.settings["provider"], c.want_provider) << c.provider << " " << c.model;
        if (c.applied) EXPECT_EQ(got.settings["models"][c.want_key], c.want_model) << c.provider << " " << c.model;
        else EXPECT_EQ(dump_json(got.settings), dump_json(settings));
    }

    // A plain model with no provider text and no models object still lands somewhere readable.
    EXPECT_EQ(dump_json(apply_agent_model(parse(R"({"models": 3})"), "m1", false).settings), R"({"models":{"":"m1"}})");
}

TEST(ProviderModels, ConfigProviderOptionsApplyOverTheSettings) {
    const Json settings = resolve_settings(parse(R"({"provider": "openai", "keys": {"claude": "old"}})"));
    const Json config = parse(R"({
        "provider": {
            "anthropic": {"options": {"apiKey": "from-config"}},
            "openrouter": {"options": {"baseURL": "https://router.example/api", "apiKey": "rk"}},
            "openai": {"options": {"baseURL": "https://ignored.example"}},
            "mystery": {"options": {"apiKey": "dropped"}},
            "gemini": {"options": {"apiKey": ""}}
        },
        "model": "google/flash"})");
    const Json got = provider_settings(settings, config);
    EXPECT_EQ(got["keys"]["claude"], "from-config");
    EXPECT_EQ(got["keys"]["gemini"], "");
    EXPECT_FALSE(got["keys"].contains("mystery"));
    EXPECT_EQ(got["custom"]["baseUrl"], "https://router.example/api");
    EXPECT_EQ(got["custom"]["apiKey"], "rk");
    EXPECT_EQ(got["provider"], "gemini");
    EXPECT_EQ(got["models"]["gemini"], "flash");
    // The stored settings are untouched: config options hold for agent runs only.
    EXPECT_EQ(settings["keys"]["claude"], "old");

    EXPECT_EQ(dump_json(provider_settings(settings, parse(R"({"provider": [1], "model": "plain"})"))),
              dump_json(settings));
}

}  // namespace
}  // namespace velmora
