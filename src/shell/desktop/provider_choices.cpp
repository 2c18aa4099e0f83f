#include "shell/desktop/provider_choices.hpp"

#include <algorithm>
#include <string>

#include "shell/desktop/settings_health.hpp"
#include "shell/store/store.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

std::string trimmed_text(const Json* value) {
    return value && value->is_string() ? std::string(trim_unicode(value->get_ref<const std::string&>())) : std::string();
}

std::string setting_text(const Json& settings, std::string_view key, std::string_view sub = {}) {
    const Json* v = json_member(settings, key);
    if (!sub.empty()) v = v ? json_member(*v, sub) : nullptr;
    return trimmed_text(v);
}

// What the chosen provider lacks, said so that the button beside it ("Set up providers…") fixes it.
std::string needs_sentence(const std::string& provider, const Json& settings) {
    if (provider == "cloud") return "Link this computer to your AI Velmora account.";
    if (provider == "claude") return "Claude needs an API key.";
    if (provider == "openai")
        return setting_text(settings, "openaiAuth") == "chatgpt" ? "OpenAI needs you to sign in with your ChatGPT account."
                                                                  : "OpenAI needs an API key.";
    if (provider == "gemini")
        return setting_text(settings, "geminiAuth") == "google" ? "Google Gemini needs you to sign in with Google."
                                                                 : "Google Gemini needs an API key.";
    if (provider == "custom") return "The custom endpoint needs its address.";
    if (provider == "local") return "The local model is not running. Start it in the Models section.";
    return "The chosen provider is not one this version knows. Choose another one.";
}

bool known_provider(std::string_view id) {
    return std::find(std::begin(kMenuProviders), std::end(kMenuProviders), id) != std::end(kMenuProviders);
}

}  // namespace

Json provider_choices(const Store& store) {
    const SettingsHealthInputs in = read_settings_health_inputs(store);
    std::string provider = setting_text(in.settings, "provider");
    if (provider.empty()) provider = "cloud";

    // {<id key>, "label", "model", "ready"} of one provider.
    const auto entry = [&](const char* id_key, const std::string& name) {
        const ProviderState state = judge_provider(name, in);
        Json e = Json::object();
        e[id_key] = name;
        e["label"] = state.label;
        e["model"] = setting_text(in.settings, "models", name);
        e["ready"] = state.ready;
        return e;
    };
    Json choices = Json::array();
    for (std::string_view id : kMenuProviders) choices.push_back(entry("id", std::string(id)));

    Json out = entry("provider", provider);
    const bool ready = out["ready"].get<bool>();
    out["needs"] = ready ? std::string() : needs_sentence(provider, in.settings);
    // The button beside that sentence: the cloud is reached by linking, everything else is set
    // up among the providers.
    const bool link = provider == "cloud" && !ready;
    out["fix"] = Json{{"section", link ? "account" : "providers"}, {"label", link ? "Sign in to AI Velmora" : "Set up providers…"}};
    out["cloudLinked"] = judge_provider("cloud", in).ready;
    out["choices"] = std::move(choices);
    return out;
}

Result<Json> choose_provider(Store& store, std::string_view provider) {
    if (!known_provider(provider)) return fail("That model provider is not known to this version.");
    store.store_update("local", "settings", [&](std::optional<Json> current) -> std::optional<Json> {
        Json settings = current && current->is_object() ? std::move(*current) : Json::object();
        settings["provider"] = std::string(provider);
        return settings;
    });
    return provider_choices(store);
}

}  // namespace velmora
