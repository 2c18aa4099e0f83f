#include "shell/desktop/settings_health.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "shell/store/store.hpp"

namespace velmora {
namespace {

Json parse(const char* text) { return parse_json(text).value(); }

const Json& check(const Json& health, std::string_view id) {
    for (const auto& c : health["checks"])
        if (c["id"] == id) return c;
    static const Json none;
    return none;
}

SettingsHealthInputs with_settings(const char* settings) {
    SettingsHealthInputs in;
    in.settings = parse(settings);
    return in;
}

TEST(SettingsHealth, EmptyStoreNeedsSetup) {
    const Json h = compute_settings_health({});
    EXPECT_EQ(dump_json(h), dump_json(parse(R"({
        "score": 45, "level": "setup", "title": "Finish your setup",
        "summary": "Complete the highlighted items before starting an agent task.",
        "provider": "cloud", "safeDefaultsNeeded": false,
        "checks": [
          {"id": "provider", "label": "AI provider", "state": "warn",
           "detail": "AI Velmora Cloud still needs a sign-in, API key, or endpoint.", "page": "providers", "action": "Finish setup"},
          {"id": "model", "label": "Model", "state": "ok", "detail": "Using the provider's recommended default model.",
           "page": "models", "action": "Review model"},
          {"id": "safety", "label": "Safety", "state": "ok",
           "detail": "Sensitive browser and system actions require confirmation.", "page": "permissions", "action": "Review safety"},
          {"id": "memory", "label": "Memory", "state": "ok", "detail": "Saved knowledge can be recalled automatically.",
           "page": "memory", "action": "Review memory"},
          {"id": "connectors", "label": "Connectors", "state": "ok",
           "detail": "No external MCP connectors enabled; this is optional.", "page": "advanced", "action": "Manage connectors"}
        ],
        "platform": "linux"})")));
}

TEST(SettingsHealth, ScoresAndLevels) {
    struct Case { const char* name; SettingsHealthInputs in; uint64_t score; const char* level; };
    SettingsHealthInputs chatgpt = with_settings(R"({"provider": "openai", "openaiAuth": "chatgpt", "keys": {"openai": ""}})");
    chatgpt.chatgptAuth = parse(R"({"access": "tok"})");
    SettingsHealthInputs signed_in_cloud = with_settings(R"({"osAutomation": "auto"})");
    signed_in_cloud.cloudSession = parse(R"({"accessToken": " at "})");
    const std::vector<Case> cases = {
        {"empty store", {}, 45, "setup"},
        {"chatgpt sign-in without a key", chatgpt, 100, "ready"},
        {"os automation auto", signed_in_cloud, 82, "attention"},
        {"auto mode, memory off, remote on",
         with_settings(R"({"provider": "claude", "keys": {"claude": "k"}, "permissionMode": "auto",
                           "ragEnabled": false, "remoteControl": "on"})"),
         88, "ready"},
        {"custom without a model", with_settings(R"({"provider": "custom", "custom": {"baseUrl": "http://x"}})"), 85,
         "ready"},
        {"custom without a model, os auto",
         with_settings(R"({"provider": "custom", "custom": {"baseUrl": "http://x"}, "osAutomation": "auto"})"), 67,
         "attention"},
        {"CLOUD in capitals", with_settings(R"({"provider": "CLOUD"})"), 45, "setup"},
        {"every deduction",
         with_settings(R"({"provider": "custom", "osAutomation": "auto", "permissionMode": "auto",
                           "ragEnabled": false, "remoteControl": "on"})"),
         0, "setup"},
        {"ready with every other deduction",
         with_settings(R"({"provider": "claude", "keys": {"claude": "k"}, "osAutomation": "auto",
                           "permissionMode": "auto", "ragEnabled": false, "remoteControl": "on"})"),
         70, "attention"},
    };
    for (const auto& c : cases) {
        const Json h = compute_settings_health(c.in);
        EXPECT_EQ(dump_json(h["score"]), std::to_string(c.score)) << c.name;
        EXPECT_EQ(h["level"], c.level) << c.name;
    }
}

TEST(SettingsHealth, SafetyAndConnectorDetails) {
    const Json os_auto = compute_settings_health(with_settings(R"({"osAutomation": " auto "})"));
    EXPECT_EQ(check(os_auto, "safety")["state"], "warn");
    EXPECT_EQ(check(os_auto, "safety")["page"], "behavior");
    EXPECT_EQ(check(os_auto, "safety")["detail"], "System actions can run without confirmation.");
    EXPECT_EQ(os_auto["safeDefaultsNeeded"], true);

    struct Case { const char* settings; const char* detail; };
    for (auto [settings, detail] : std::initializer_list<Case>{
             {R"({"osAutomation": "auto", "permissionMode": "auto"})", "Browser and system actions can run without confirmation."},
             {R"({"permissionMode": "auto"})", "Browser actions run automatically; system actions remain gated."},
             {R"({"osAutomation": "off"})", "System control is off and sensitive browser actions ask first."},
             {R"({"osAutomation": "Auto"})", "Sensitive browser and system actions require confirmation."},
             {R"({"osAutomation": 1})", "Sensitive browser and system actions require confirmation."}})
        EXPECT_EQ(check(compute_settings_health(with_settings(settings)), "safety")["detail"], detail) << settings;

    const Json cap = compute_settings_health(with_settings(R"({"provider": "CLOUD"})"));
    EXPECT_EQ(cap["provider"], "CLOUD");
    EXPECT_EQ(check(cap, "provider")["detail"], "Selected provider still needs a sign-in, API key, or endpoint.");

    SettingsHealthInputs mcp;
    mcp.mcpServers = parse(R"([{"enabled": true}, {"enabled": true}, {"enabled": "yes"}, {"enabled": true}, 3])");
    mcp.mcpStatus = parse(R"({"a": {"state": "ready"}, "b": {"state": "error"}, "c": {"state": "Ready"}, "d": "ready"})");
    const Json one_of_three = compute_settings_health(mcp);
    EXPECT_EQ(check(one_of_three, "connectors")["state"], "info");
    EXPECT_EQ(check(one_of_three, "connectors")["detail"], "1 of 3 enabled connector(s) are ready.");
    EXPECT_EQ(dump_json(one_of_three["score"]), "45");

    mcp.mcpServers = parse(R"([{"enabled": true}])");
    EXPECT_EQ(check(compute_settings_health(mcp), "connectors")["detail"], "All 1 enabled connector(s) are ready.");
    EXPECT_EQ(check(compute_settings_health(mcp), "connectors")["state"], "ok");
}

TEST(SettingsHealth, ConnectorsCountTheStatusTheMcpRegistryWrites) {
    struct Case {
        const char* status;
        const char* detail;
    };
    for (auto [status, detail] : std::initializer_list<Case>{
             {R"({"a": {"name": "A", "status": "ready", "error": "", "tools": 2},
                  "b": {"name": "B", "status": "ready", "error": "", "tools": 0}})",
              "All 2 enabled connector(s) are ready."},
             {R"({"a": {"name": "A", "status": "ready", "error": "", "tools": 2},
                  "b": {"name": "B", "status": "error", "error": "server process exited", "tools": 0}})",
              "1 of 2 enabled connector(s) are ready."},
             {R"({"a": {"status": "connecting"}, "b": {"state": "ready"}})", "1 of 2 enabled connector(s) are ready."},
             {R"({"a": {"status": "Ready"}, "b": {"status": ["ready"]}})", "0 of 2 enabled connector(s) are ready."},
         }) {
        SettingsHealthInputs in;
        in.mcpServers = parse(R"([{"id": "a", "enabled": true}, {"id": "b", "enabled": true}])");
        in.mcpStatus = parse(status);
        EXPECT_EQ(check(compute_settings_health(in), "connectors")["detail"], detail) << status;
    }
}

TEST(SettingsHealth, ProviderReadinessPerProvider) {
    struct Case { const char* settings; const char* google; bool ready; const char* model_detail; };
    for (auto [settings, google, ready, model_detail] : std::initializer_list<Case>{
             {R"({"provider": "gemini", "geminiAuth": "google", "keys": {"gemini": "k"}})", "null", false,
              "Using the provider's recommended default model."},
             {R"({"provider": "gemini", "geminiAuth": "google"})", R"({"access": "t"})", true,
              "Using the provider's recommended default model."},
             {R"({"provider": "gemini", "keys": {"gemini": " k "}, "models": {"gemini": " flash "}})", "null", true,
              "Using flash."},
             {R"({"provider": "local", "local": {"running": true}})", "null", true,
              "Using the provider's recommended default model."},
             {R"({"provider": "local", "local": {"running": "true"}})", "null", false,
              "Using the provider's recommended default model."},
             {R"({"provider": "local", "local": {"running": true, "modelId": "bonsai-8b"}})", "null", true,
              "Using bonsai-8b."},
             {R"({"provider": "local", "local": {"modelId": "bonsai-8b"}, "models": {"local": "mine"}})", "null", false,
              "Using mine."},
             {R"({"provider": "claude", "keys": {"claude": "   "}})", "null", false,
              "Using the provider's recommended default model."},
             {R"({"provider": " openai ", "keys": {"openai": "k"}, "models": {"openai": "gpt"}})", "null", true,
              "Using gpt."}}) {
        SettingsHealthInputs in = with_settings(settings);
        in.googleAuth = parse(google);
        const Json h = compute_settings_health(in);
        EXPECT_EQ(check(h, "provider")["state"], ready ? "ok" : "warn") << settings;
        EXPECT_EQ(check(h, "model")["detail"], model_detail) << settings;
    }
    const Json local = compute_settings_health(with_settings(R"({"provider": "local", "local": {"running": true}})"));
    EXPECT_EQ(check(local, "provider")["detail"], "Local model (this PC) is configured and ready.");
    EXPECT_EQ(local["title"], "Ready to work");
    EXPECT_EQ(local["summary"], "Your core setup is complete. Optional features can be adjusted at any time.");
    // Stopped, the local model lacks no key or sign-in: it waits to be started.
    const Json stopped = compute_settings_health(with_settings(R"({"provider": "local", "local": {"running": false}})"));
    EXPECT_EQ(check(stopped, "provider")["detail"], "Start a model under Models.");
    EXPECT_EQ(check(stopped, "provider")["page"], "models");
}

TEST(SettingsHealth, CommandReadsTheStoredValuesRaw) {
    asio::io_context io;
    Store store(io.get_executor(), StoreArea{}, StoreArea{});
    EXPECT_EQ(dump_json(settings_health(store)), dump_json(compute_settings_health({})));

    store.store_write_area("local", parse(R"({
        "settings": {"provider": "custom", "custom": {"baseUrl": "http://127.0.0.1:1234"}, "permissionMode": "auto"},
        "mcpServers": [{"enabled": true}], "mcpStatus": {"s1": {"state": "ready"}}})"));
    const Json h = settings_health(store);
    EXPECT_EQ(dump_json(h["score"]), "80");
    EXPECT_EQ(h["level"], "attention");
    EXPECT_EQ(h["title"], "A few settings need attention");
    EXPECT_EQ(check(h, "connectors")["detail"], "All 1 enabled connector(s) are ready.");

    store.store_write_area("local", parse(R"({"settings": "not an object"})"));
    EXPECT_EQ(dump_json(settings_health(store)["score"]), "45");
}

}  // namespace
}  // namespace velmora
