#include "settings/settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

struct Clamp {
    const char* key;
    double lo;
    double hi;
    int64_t fallback;
};

constexpr Clamp kClamps[] = {
    {"maxTokens", 256, 32000, 8192},
    {"maxSteps", 1, 120, 40},
    {"ragTopK", 1, 10, 4},
    {"maxSubagents", 1, 5, 3},
};

constexpr const char* kMergedObjects[] = {"keys", "models", "custom", "cloud", "userProfile"};

// JavaScript's Math.floor(Number(v) + 0.5), clamped, with the fallback for NaN and infinities.
int64_t clamp_setting(const Json& value, const Clamp& c) {
    const double rounded = std::floor(value_to_number(value) + 0.5);
    if (!std::isfinite(rounded)) return c.fallback;
    return static_cast<int64_t>(std::clamp(rounded, c.lo, c.hi));
}

bool is_text(const Json& v, std::string_view text) {
    return v.is_string() && v.get_ref<const std::string&>() == text;
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The text at settings.<outer>.<inner>, or nothing when a step is missing or not a text.
std::optional<std::string> nested_text(const Json& settings, std::string_view outer, std::string_view inner) {
    const Json* obj = json_member(settings, outer);
    return obj ? json_string_member(*obj, inner) : std::nullopt;
}

std::optional<double> number_member(const Json& settings, std::string_view key) {
    const Json* v = json_member(settings, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::string nonempty_text_or(const Json& settings, std::string_view key, std::string_view fallback) {
    auto text = json_string_member(settings, key);
    return text && !text->empty() ? *text : std::string(fallback);
}

uint32_t max_tokens_of(const Json& settings) {
    constexpr uint32_t kDefault = 8192;
    const Json* v = json_member(settings, "maxTokens");
    if (!v || !v->is_number()) return kDefault;
    constexpr double kMax = std::numeric_limits<uint32_t>::max();
    if (v->is_number_unsigned()) {
        const uint64_t n = v->get<uint64_t>();
        return n == 0 ? kDefault : static_cast<uint32_t>(std::min<uint64_t>(n, static_cast<uint64_t>(kMax)));
    }
    if (v->is_number_integer()) {
        const int64_t n = v->get<int64_t>();
        if (n == 0) return kDefault;
        return n < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(n, static_cast<int64_t>(kMax)));
    }
    const double d = v->get<double>();
    if (d == 0) return kDefault;
    return static_cast<uint32_t>(std::clamp(std::trunc(d), 0.0, kMax));
}

}  // namespace

Json default_settings() {
    Json s = Json::object();
    s["provider"] = "cloud";
    s["keys"] = Json{{"claude", ""}, {"openai", ""}, {"gemini", ""}};
    s["models"] = Json{{"cloud", ""}, {"claude", ""}, {"openai", ""}, {"gemini", ""}, {"custom", ""}, {"local", ""}};
    s["custom"] = Json{{"baseUrl", ""}, {"apiKey", ""}};
    s["local"] = Json{{"modelId", ""}, {"port", 0}, {"running", false}, {"apiKey", ""}};
    s["cloud"] = Json{{"baseUrl", ""}};
    s["openaiAuth"] = "apikey";
    s["geminiAuth"] = "apikey";
    s["googleClientId"] = "";
    s["googleClientSecret"] = "";
    s["googleProject"] = "";
    s["maxTokens"] = 8192;
    s["maxSteps"] = 40;
    s["stream"] = true;
    s["temperature"] = nullptr;
    s["permissionMode"] = "ask";
    s["visionEnabled"] = true;
    s["theme"] = "system";
    s["customSystemPrompt"] = "";
    s["bridgeEnabled"] = false;
    s["bridgePort"] = 9234;
    s["ragEnabled"] = true;
    s["ragAutoRetrieve"] = true;
    s["ragTopK"] = 4;
    s["humanize"] = true;
    s["humanizeSpeed"] = "natural";
    s["maxSubagents"] = 3;
    s["reasoningEffort"] = "high";
    s["showThinking"] = true;
    s["planning"] = true;
    s["userProfile"] = Json{{"name", ""}, {"role", ""}, {"location", ""}, {"about", ""}, {"share", true}};
    s["osAutomation"] = "ask";
    s["taskBudgetEuro"] = 2;
    s["longTaskAuto"] = true;
    s["longTaskMaxRounds"] = 10;
    s["longTaskExecutorSteps"] = 20;
    s["longTaskMaxRetries"] = 2;
    s["longTaskManagerModel"] = "";
    s["longTaskExecutorModel"] = "";
    s["longTaskAuditorModel"] = "";
    s["remoteControl"] = "off";
    s["remoteDeviceName"] = "";
    s["remoteApprovalScope"] = "all";
    return s;
}

Json resolve_settings(const Json& stored) {
    Json s = default_settings();
    const Json defaults = s;
    if (stored.is_object()) {
        for (auto it = stored.begin(); it != stored.end(); ++it) s[it.key()] = it.value();
    }

    for (const char* key : kMergedObjects) {
        Json merged = defaults[key];
        const Json& value = s[key];
        if (value.is_object()) {
            for (auto it = value.begin(); it != value.end(); ++it) merged[it.key()] = it.value();
        }
        s[key] = std::move(merged);
    }

    for (const auto& c : kClamps) s[c.key] = clamp_setting(s[c.key], c);

    const Json& effort = s["reasoningEffort"];
    const bool effort_known = is_text(effort, "minimal") || is_text(effort, "low") || is_text(effort, "high");
    if (!effort_known) s["reasoningEffort"] = "medium";
    for (const char* key : {"showThinking", "planning"})
        if (!s[key].is_boolean()) s[key] = true;
    s["openaiAuth"] = is_text(s["openaiAuth"], "chatgpt") ? "chatgpt" : "apikey";
    s["geminiAuth"] = is_text(s["geminiAuth"], "google") ? "google" : "apikey";
    for (const char* key : {"googleClientId", "googleClientSecret", "googleProject"})
        if (!s[key].is_string()) s[key] = "";
    return s;
}

std::string cloud_base_url(const Store& store) {
    const Json stored = store.store_get("settings");
    if (const auto base = nested_text(stored, "cloud", "baseUrl"); base && !trimmed(*base).empty())
        return strip_trailing_slashes(trimmed(*base));
    if (const auto session = cloud_session_load(store))
        if (const Json* base = json_member(*session, "baseUrl"); base && is_truthy(*base))
            return strip_trailing_slashes(trimmed(value_to_string(*base)));
    return std::string(kBuiltinCloudBaseUrl);
}

std::optional<Json> cloud_session_load(const Store& store) {
    Json session = store.store_get("cloudSession");
    const Json* token = session.is_object() ? json_member(session, "accessToken") : nullptr;
    if (!token || !is_truthy(*token)) return std::nullopt;
    return session;
}

bool cloud_is_linked(const Store& store) { return cloud_session_load(store).has_value(); }

std::string trim_trailing_slash(std::string_view text) { return strip_trailing_slashes(trimmed(text)); }

std::optional<std::string> cloud_token_base(const Store& store) {
    const auto session = cloud_session_load(store);
    if (!session) return std::nullopt;
    if (const Json* base = json_member(*session, "baseUrl"); base && is_truthy(*base)) {
        std::string text = trim_trailing_slash(value_to_string(*base));
        if (!text.empty()) return text;
    }
    return std::string(kBuiltinCloudBaseUrl);
}

bool cloud_token_may_go_to(std::string_view base) {
    const std::string lower = ascii_lower(base);
    if (lower.starts_with("https://")) return lower.size() > 8;
    for (std::string_view host : {"http://127.0.0.1", "http://localhost"}) {
        if (!lower.starts_with(host)) continue;
        const char next = lower.size() > host.size() ? lower[host.size()] : '\0';
        if (next == '\0' || next == ':' || next == '/') return true;
    }
    return false;
}

Json load_settings(const Store& store) { return resolve_settings(store.store_get("settings")); }

std::string provider_api_key(const Json& settings, std::string_view provider) {
    std::optional<std::string> key;
    if (provider == "local") key = nested_text(settings, "local", "apiKey");
    else if (provider == "custom") key = nested_text(settings, "custom", "apiKey");
    else key = nested_text(settings, "keys", provider);
    return key ? trimmed(*key) : std::string();
}

std::string custom_base_url(const Json& settings) {
    return strip_trailing_slashes(trimmed(nested_text(settings, "custom", "baseUrl").value_or("")));
}

std::string local_base_url(const Json& settings) {
    const Json* local = json_member(settings, "local");
    const Json* port = local ? json_member(*local, "port") : nullptr;
    if (!port || !port->is_number_integer()) return {};
    const bool in_range = port->is_number_unsigned() ? port->get<uint64_t>() >= 1 && port->get<uint64_t>() <= 65535
                                                     : port->get<int64_t>() >= 1 && port->get<int64_t>() <= 65535;
    if (!in_range) return {};
    return "http://127.0.0.1:" + std::to_string(port->get<int64_t>()) + "/v1";
}

ProviderParams provider_params(const Json& settings, std::string_view provider, std::string_view model,
                               std::shared_ptr<HttpClient> client) {
    ProviderParams p;
    p.temperature = number_member(settings, "temperature");
    p.topP = number_member(settings, "topP");
    p.provider = std::string(provider);
    p.model = std::string(model);
    p.apiKey = provider_api_key(settings, provider);
    if (provider == "cloud") {
        // A blank stored address counts as none: it would otherwise leave only "/v1".
        std::string base = trimmed(nested_text(settings, "cloud", "baseUrl").value_or(""));
        if (base.empty()) base = std::string(kBuiltinCloudBaseUrl);
        p.baseUrl = strip_trailing_slashes(std::move(base)) + "/v1";
    } else if (provider == "local") {
        p.baseUrl = local_base_url(settings);
    } else if (provider == "custom") {
        p.baseUrl = custom_base_url(settings);
    }
    p.reasoningEffort = nonempty_text_or(settings, "reasoningEffort", "medium");
    p.openaiAuth = nonempty_text_or(settings, "openaiAuth", "apikey");
    p.geminiAuth = nonempty_text_or(settings, "geminiAuth", "apikey");
    p.client = std::move(client);
    p.maxTokens = max_tokens_of(settings);
    p.isCloud = provider == "cloud";
    const Json* thinking = json_member(settings, "showThinking");
    p.showThinking = !(thinking && thinking->is_boolean() && !thinking->get<bool>());
    return p;
}

std::optional<std::string> canonical_provider(std::string_view text) {
    if (text == "cloud" || text == "openai" || text == "custom") return std::string(text);
    if (text == "google") return "gemini";
    if (text == "anthropic") return "claude";
    if (text == "openrouter") return "custom";
    return std::nullopt;
}

std::string provider_alias(std::string_view text) {
    if (text == "claude") return "anthropic";
    if (text == "gemini") return "google";
    return std::string(text);
}

std::optional<ProviderModel> split_provider_model(std::string_view model) {
    const size_t slash = model.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == model.size()) return std::nullopt;
    ProviderModel out;
    out.prefix = provider_alias(unicode_lower(trim_unicode(model.substr(0, slash))));
    out.rest = trimmed(model.substr(slash + 1));
    if (out.rest.empty()) return std::nullopt;
    return out;
}

Json provider_models_setting(const Json& settings, std::string_view model) {
    const auto split = split_provider_model(model);
    const auto id = split ? canonical_provider(split->prefix) : std::nullopt;
    if (!id) return settings;
    Json out = settings.is_object() ? settings : Json::object();
    Json models = out.contains("models") && out["models"].is_object() ? out["models"] : Json::object();
    models[*id] = split->rest;
    out["provider"] = *id;
    out["models"] = std::move(models);
    return out;
}

AppliedModel apply_agent_model(Json settings, std::string_view model, bool pinned) {
    const std::string m = trimmed(model);
    if (m.empty()) return {std::move(settings), false};
    if (const auto split = split_provider_model(m); split && canonical_provider(split->prefix)) {
        const Json* current = json_member(settings, "provider");
        const bool on_custom = current && is_text(*current, "custom");
        // On the custom endpoint a vendor-prefixed id such as anthropic/claude-x is a model of
        // that endpoint, unless the prefix names the endpoint itself or the model was pinned.
        if (pinned || !on_custom || split->prefix == "custom" || split->prefix == "openrouter")
            return {provider_models_setting(settings, m), true};
    }
    if (!settings.is_object()) settings = Json::object();
    const std::string p = json_string_member(settings, "provider").value_or("");
    if (!settings.contains("models") || !settings["models"].is_object()) settings["models"] = Json::object();
    settings["models"][p] = m;
    return {std::move(settings), true};
}

Json provider_settings(const Json& settings, const Json& config) {
    Json out = settings;
    const Json* keys_value = json_member(out, "keys");
    const Json* custom_value = json_member(out, "custom");
    Json keys = keys_value && keys_value->is_object() ? *keys_value : Json::object();
    Json custom = custom_value && custom_value->is_object() ? *custom_value : Json::object();
    bool changed = false;
    const Json* providers = json_member(config, "provider");
    if (providers && providers->is_object()) {
        for (auto it = providers->begin(); it != providers->end(); ++it) {
            const auto id = canonical_provider(provider_alias(it.key()));
            if (!id) continue;
            const Json* options = json_member(it.value(), "options");
            if (!options) continue;
            if (auto key = json_string_member(*options, "apiKey"); key && !key->empty()) {
                if (*id == "custom") custom["apiKey"] = *key;
                else keys[*id] = *key;
                changed = true;
            }
            if (auto base = json_string_member(*options, "baseURL"); base && !base->empty() && *id == "custom") {
                custom["baseUrl"] = *base;
                changed = true;
            }
        }
    }
    if (changed) {
        if (!out.is_object()) out = Json::object();
        out["keys"] = std::move(keys);
        out["custom"] = std::move(custom);
    }
    if (auto model = json_string_member(config, "model"); model && !model->empty())
        return provider_models_setting(out, *model);
    return out;
}

}  // namespace velmora
