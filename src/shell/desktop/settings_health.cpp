#include "shell/desktop/settings_health.hpp"

#include <fmt/format.h>

#include "shell/store/store.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

// The trimmed text at a member path, empty when a step is missing or not a text.
std::string text_at(const Json& root, std::initializer_list<std::string_view> path) {
    const Json* v = &root;
    for (std::string_view key : path) {
        v = json_member(*v, key);
        if (!v) return {};
    }
    return v->is_string() ? std::string(trim_unicode(v->get_ref<const std::string&>())) : std::string();
}

// The member is a text that is not blank.
bool has(const Json& value, std::string_view key) { return !text_at(value, {key}).empty(); }

}  // namespace

ProviderState judge_provider(const std::string& provider, const SettingsHealthInputs& in) {
    const Json& s = in.settings;
    if (provider == "claude") return {!text_at(s, {"keys", "claude"}).empty(), "Claude"};
    if (provider == "openai") {
        const bool ready = text_at(s, {"openaiAuth"}) == "chatgpt" ? has(in.chatgptAuth, "access")
                                                                    : !text_at(s, {"keys", "openai"}).empty();
        return {ready, "OpenAI"};
    }
    if (provider == "gemini") {
        const bool ready = text_at(s, {"geminiAuth"}) == "google" ? has(in.googleAuth, "access")
                                                                   : !text_at(s, {"keys", "gemini"}).empty();
        return {ready, "Google Gemini"};
    }
    if (provider == "custom") return {!text_at(s, {"custom", "baseUrl"}).empty(), "Custom endpoint"};
    if (provider == "cloud") return {has(in.cloudSession, "accessToken"), "AI Velmora Cloud"};
    if (provider == "local") {
        const Json* local = json_member(s, "local");
        const Json* running = local ? json_member(*local, "running") : nullptr;
        return {running && running->is_boolean() && running->get<bool>(), "Local model (this PC)"};
    }
    return {false, "Selected provider"};
}

namespace {

Json health_check(std::string_view id, std::string_view label, std::string_view state, std::string_view detail,
                  std::string_view page, std::string_view action) {
    Json item = Json::object();
    item["id"] = id;
    item["label"] = label;
    item["state"] = state;
    item["detail"] = detail;
    item["page"] = page;
    item["action"] = action;
    return item;
}

const char* safety_detail(bool os_auto, bool mode_auto, const std::string& os) {
    if (os_auto && mode_auto) return "Browser and system actions can run without confirmation.";
    if (os_auto) return "System actions can run without confirmation.";
    if (mode_auto) return "Browser actions run automatically; system actions remain gated.";
    if (os == "off") return "System control is off and sensitive browser actions ask first.";
    return "Sensitive browser and system actions require confirmation.";
}

size_t enabled_servers(const Json& servers) {
    if (!servers.is_array()) return 0;
    size_t n = 0;
    for (const auto& server : servers) {
        const Json* enabled = json_member(server, "enabled");
        if (enabled && enabled->is_boolean() && enabled->get<bool>()) ++n;
    }
    return n;
}

// The MCP registry writes each server's "status"; "state" is what older records carried.
size_t ready_servers(const Json& status) {
    if (!status.is_object()) return 0;
    size_t n = 0;
    for (const auto& entry : status) {
        const auto written = json_string_member(entry, "status");
        const auto state = json_string_member(entry, "state");
        if (written == "ready" || state == "ready") ++n;
    }
    return n;
}

}  // namespace

Json compute_settings_health(const SettingsHealthInputs& in) {
    const Json& s = in.settings;
    std::string provider = text_at(s, {"provider"});
    if (provider.empty()) provider = "cloud";
    const ProviderState state = judge_provider(provider, in);

    Json checks = Json::array();
    int score = state.ready ? 100 : 45;
    if (state.ready) {
        checks.push_back(health_check("provider", "AI provider", "ok", fmt::format("{} is configured and ready.", state.label),
                                      "providers", "Review provider"));
    } else if (provider == "local") {
        // The local provider needs no key: what it lacks is a running model.
        checks.push_back(health_check("provider", "AI provider", "warn", "Start a model under Models.", "models",
                                      "Open Models"));
    } else {
        checks.push_back(health_check("provider", "AI provider", "warn",
                                      fmt::format("{} still needs a sign-in, API key, or endpoint.", state.label),
                                      "providers", "Finish setup"));
    }

    std::string model = text_at(s, {"models", provider});
    if (provider == "local" && model.empty()) model = text_at(s, {"local", "modelId"});
    if (provider == "custom" && model.empty()) {
        score -= 15;
        checks.push_back(health_check("model", "Model", "warn", "Custom endpoints need an explicit model id.", "models",
                                      "Choose model"));
    } else {
        const std::string detail =
            model.empty() ? std::string("Using the provider's recommended default model.") : fmt::format("Using {}.", model);
        checks.push_back(health_check("model", "Model", "ok", detail, "models", "Review model"));
    }

    std::string os = text_at(s, {"osAutomation"});
    if (os.empty()) os = "ask";
    const bool os_auto = os == "auto";
    const bool mode_auto = text_at(s, {"permissionMode"}) == "auto";
    if (os_auto) score -= 18;
    if (mode_auto) score -= 5;
    checks.push_back(health_check("safety", "Safety", os_auto ? "warn" : "ok", safety_detail(os_auto, mode_auto, os),
                                  os_auto ? "behavior" : "permissions", "Review safety"));

    const Json* rag = json_member(s, "ragEnabled");
    if (rag && rag->is_boolean() && !rag->get<bool>()) {
        score -= 4;
        checks.push_back(health_check("memory", "Memory", "info", "Memory is off; answers will not use saved knowledge.",
                                      "memory", "Enable memory"));
    } else {
        checks.push_back(health_check("memory", "Memory", "ok", "Saved knowledge can be recalled automatically.",
                                      "memory", "Review memory"));
    }

    const size_t enabled = enabled_servers(in.mcpServers);
    const size_t ready = ready_servers(in.mcpStatus);
    std::string connectors;
    if (enabled == 0) connectors = "No external MCP connectors enabled; this is optional.";
    else if (ready == enabled) connectors = fmt::format("All {} enabled connector(s) are ready.", ready);
    else connectors = fmt::format("{} of {} enabled connector(s) are ready.", ready, enabled);
    checks.push_back(health_check("connectors", "Connectors", enabled > ready ? "info" : "ok", connectors, "advanced",
                                  "Manage connectors"));

    if (text_at(s, {"remoteControl"}) == "on") score -= 3;
    if (score < 0) score = 0;

    const char* level = state.ready && score >= 85 ? "ready" : score >= 60 ? "attention" : "setup";
    const std::string_view lv = level;
    const char* title = lv == "ready"       ? "Ready to work"
                        : lv == "attention" ? "A few settings need attention"
                                            : "Finish your setup";
    const char* summary = lv == "ready" ? "Your core setup is complete. Optional features can be adjusted at any time."
                          : lv == "attention"
                              ? "The app can run, but the recommendations below will make it safer and more reliable."
                              : "Complete the highlighted items before starting an agent task.";

    Json out = Json::object();
    out["score"] = static_cast<uint64_t>(score);
    out["level"] = level;
    out["title"] = title;
    out["summary"] = summary;
    out["provider"] = provider;
    out["safeDefaultsNeeded"] = os_auto || mode_auto;
    out["checks"] = std::move(checks);
    out["platform"] = "linux";
    return out;
}

SettingsHealthInputs read_settings_health_inputs(const Store& store) {
    SettingsHealthInputs in;
    in.settings = store.store_read("settings").value_or(Json::object());
    in.cloudSession = store.store_get("cloudSession");
    in.chatgptAuth = store.store_get("chatgptAuth");
    in.googleAuth = store.store_get("googleAuth");
    in.mcpServers = store.store_get("mcpServers");
    in.mcpStatus = store.store_get("mcpStatus");
    return in;
}

Json settings_health(const Store& store) { return compute_settings_health(read_settings_health_inputs(store)); }

}  // namespace velmora
