#pragma once
// The six provider keys and what belongs to each: display name, the phrase messages name it
// by, and the built-in default and fallback models.
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora {

// "cloud", "claude", "openai", "gemini", "custom", "local", in that order.
const std::vector<std::string>& provider_keys();

// "Selected provider" for a key outside the table.
std::string provider_display_name(std::string_view key);
// How messages name the endpoint; "OpenAI" for claude, gemini and unknown keys.
std::string provider_phrase(std::string_view key);
// The built-in default model of the key; empty when it has none.
std::string builtin_default_model(std::string_view key);
// The key's fallback models in order.
std::vector<std::string> fallback_models(std::string_view key);

// The settings' "provider" when it is exactly one of the six keys, else "cloud".
std::string resolve_provider(const Json& settings);

}  // namespace velmora
