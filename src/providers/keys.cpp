#include "providers/keys.hpp"

namespace velmora {

namespace {

struct KeyRow {
    std::string_view key, display, phrase, default_model;
    std::vector<std::string> fallbacks;
};

const std::vector<KeyRow>& rows() {
    static const std::vector<KeyRow> table = {
        {"cloud", "AI Velmora Cloud", "the AI Velmora cloud", "avmo-large", {}},
        {"claude", "Claude (Anthropic)", "OpenAI", "claude-opus-4-8", {"claude-sonnet-4-6", "claude-haiku-4-5"}},
        {"openai", "OpenAI (ChatGPT)", "OpenAI", "gpt-5.5", {"gpt-5.4-mini", "gpt-5.4-nano"}},
        {"gemini", "Google Gemini", "OpenAI", "gemini-3.5-flash",
         {"gemini-3.5-flash", "gemini-3.1-flash-lite", "gemini-2.5-flash-lite"}},
        {"custom", "Custom (OpenAI-compatible)", "the custom endpoint", "", {}},
        {"local", "Local (Bonsai on this PC)", "the local model", "", {}},
    };
    return table;
}

const KeyRow* row_of(std::string_view key) {
    for (const auto& r : rows())
        if (r.key == key) return &r;
    return nullptr;
}

}  // namespace

const std::vector<std::string>& provider_keys() {
    static const std::vector<std::string> keys = {"cloud", "claude", "openai", "gemini", "custom", "local"};
    return keys;
}

std::string provider_display_name(std::string_view key) {
    const KeyRow* r = row_of(key);
    return std::string(r ? r->display : "Selected provider");
}

std::string provider_phrase(std::string_view key) {
    const KeyRow* r = row_of(key);
    return std::string(r ? r->phrase : "OpenAI");
}

std::string builtin_default_model(std::string_view key) {
    const KeyRow* r = row_of(key);
    return std::string(r ? r->default_model : "");
}

std::vector<std::string> fallback_models(std::string_view key) {
    const KeyRow* r = row_of(key);
    return r ? r->fallbacks : std::vector<std::string>{};
}

std::string resolve_provider(const Json& settings) {
    if (auto p = json_string_member(settings, "provider"); p && row_of(*p)) return *p;
    return "cloud";
}

}  // namespace velmora
