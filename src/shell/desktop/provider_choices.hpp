#pragma once
// The side panel's model menu: which provider answers now, with which model, what it still needs
// when it cannot answer, and the providers a person may switch to. Judged from the stored values
// alone, like the setup checklist; no key, token or address ever leaves in the answer.
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class Store;

// The provider ids in the order the menu lists them.
inline constexpr std::string_view kMenuProviders[] = {"cloud", "claude", "openai", "gemini", "custom", "local"};

// {provider, label, model, ready, needs, choices: [{id, label, model, ready}]}: model is the
// chosen model id or "" for the provider's recommended one; needs is the sentence that says what
// the chosen provider still lacks ("" when it is ready).
Json provider_choices(const Store& store);

// Makes `provider` the provider of agent turns, in one store update of "settings" so that an edit
// of another setting at the same moment is kept. An unknown id is refused with a sentence.
Result<Json> choose_provider(Store& store, std::string_view provider);

}  // namespace velmora
