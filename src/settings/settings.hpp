#pragma once
// The user's settings: the store value "settings" laid over its defaults with a few keys
// normalised, and the per-call provider parameters derived from it. Readers resolve the
// settings each time they need them; nothing keeps a copy.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.hpp"

namespace velmora {

class HttpClient;
class Store;

// The account cloud used when the settings name none.
inline constexpr std::string_view kBuiltinCloudBaseUrl = "https://cloud.aivelmora.com";

// The account cloud's base address, without a trailing "/": the stored settings' "cloud"."baseUrl"
// when it is a text that is not blank, else the base address of a stored cloud session (one with
// an access token), else the built-in address.
std::string cloud_base_url(const Store& store);

// The stored "cloudSession" when it is an object with a truthy "accessToken", else none.
std::optional<Json> cloud_session_load(const Store& store);
// Whether the account cloud is linked: a session is stored.
bool cloud_is_linked(const Store& store);

// White space cut from both ends, then every trailing "/" removed.
std::string trim_trailing_slash(std::string_view text);

// Where the stored session's token may be sent: the base address of the cloud that issued it
// (the built-in one for a session that names none), never another address the settings name
// since. None without a session.
std::optional<std::string> cloud_token_base(const Store& store);
// Whether a cloud token may be sent to this base: https, or plain http to this computer.
bool cloud_token_may_go_to(std::string_view base);
// What a token refused by cloud_token_may_go_to says.
inline constexpr std::string_view kCloudNeedsHttpsText = "AI Velmora's address must start with https://.";

// A fresh object with the 43 default keys in their fixed order.
Json default_settings();

// The stored "settings" value (anything; not an object counts as {}) over the defaults: stored
// values replace defaults in place, unknown keys follow the defaults in stored order, the five
// nested objects are merged per key, and the clamped and enumerated keys are normalised.
Json resolve_settings(const Json& stored);
// resolve_settings of the store's current "settings" value; call it each time settings are
// needed. (Not an overload: Json converts implicitly to almost anything.)
Json load_settings(const Store& store);

// The provider parameters of one model call, owned by that call.
struct ProviderParams {
    std::optional<double> temperature;
    std::optional<double> topP;
    std::string provider;
    std::string model;
    std::string apiKey;
    std::string baseUrl;  // empty: the provider's own fixed endpoint
    std::string reasoningEffort;
    std::string openaiAuth;
    std::string geminiAuth;
    std::shared_ptr<HttpClient> client;
    uint32_t maxTokens = 8192;
    bool isCloud = false;
    bool showThinking = true;
};

ProviderParams provider_params(const Json& settings, std::string_view provider, std::string_view model,
                               std::shared_ptr<HttpClient> client);

// The provider's key, trimmed: "local"."apiKey", "custom"."apiKey", else "keys".<provider>.
std::string provider_api_key(const Json& settings, std::string_view provider);
std::string custom_base_url(const Json& settings);
// "http://127.0.0.1:<port>/v1" for an integer port 1..65535, else empty.
std::string local_base_url(const Json& settings);

// The provider id a model prefix or config name stands for (letter case counts).
std::optional<std::string> canonical_provider(std::string_view text);
// "claude" -> "anthropic", "gemini" -> "google", anything else unchanged.
std::string provider_alias(std::string_view text);

struct ProviderModel {
    std::string prefix;  // trimmed, lower-cased, aliased
    std::string rest;    // trimmed
};
// Splits at the first "/" when it is neither the first nor the last character.
std::optional<ProviderModel> split_provider_model(std::string_view model);

// A copy of the settings with a provider-qualified model applied ("provider" and its
// "models" entry); an unqualified model leaves the copy unchanged.
Json provider_models_setting(const Json& settings, std::string_view model);

struct AppliedModel {
    Json settings;
    bool applied = false;
};
// The settings with an agent's model (its "model" text and whether it is pinned) applied, and
// whether it applied one.
AppliedModel apply_agent_model(Json settings, std::string_view model, bool pinned);

// The effective settings with the provider options and model of the user's "config" applied.
Json provider_settings(const Json& settings, const Json& config);

}  // namespace velmora
