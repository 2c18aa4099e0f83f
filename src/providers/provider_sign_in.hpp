#pragma once
// The first sign-in of a provider that takes the user's own account: ChatGPT or Google. An
// authorisation-code flow with PKCE in the program's sign-in window: the issuer's authorisation
// page is opened with a loopback redirect address, which the window captures without loading;
// the state is checked, the code exchanged with the verifier, and the record written through
// the store, which keeps it in the keychain. Codes and tokens are never logged.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "providers/context.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class CommandTable;
struct CommandContext;

// Where the issuers send the answer; captured by the sign-in window, never loaded.
inline constexpr std::string_view kChatGptRedirectUri = "http://localhost:1455/auth/callback";
inline constexpr std::string_view kGoogleRedirectUri = "http://localhost:8765/quillet/oauth2";
inline constexpr std::string_view kChatGptScopes = "openid profile email offline_access";
// Gemini's generateContent with a Google account.
inline constexpr std::string_view kGoogleScopes =
    "https://www.googleapis.com/auth/cloud-platform https://www.googleapis.com/auth/generative-language.retriever";

inline constexpr std::string_view kSignInStateMismatchText =
    "The sign-in answer did not belong to this sign-in, so nothing was saved. Try again.";

// Shows the authorisation address in the sign-in window and answers the address it captured at
// the redirect, or the sentence why there is none.
using OpenSignInWindow = std::function<Task<Result<std::string>>(std::string url, std::string redirect_prefix)>;
// The same for the command that asks for it.
using SignInWindowFn = std::function<Task<Result<std::string>>(CommandContext& ctx, std::string url,
                                                               std::string redirect_prefix)>;


struct Pkce {
    std::string verifier;   // 32 random bytes, base64url
    std::string challenge;  // base64url of the verifier's SHA-256
};
Pkce make_pkce();
std::string pkce_challenge(std::string_view verifier);

// The value of the query parameter of an address, decoded; nothing when it has none.
std::optional<std::string> url_query_param(std::string_view url, std::string_view name);

std::string chatgpt_authorize_url(const ProviderEndpoints& endpoints, std::string_view client_id,
                                  std::string_view challenge, std::string_view state);
// With offline access and the consent prompt, so that the answer holds a refresh token.
std::string google_authorize_url(const ProviderEndpoints& endpoints, std::string_view client_id,
                                 std::string_view challenge, std::string_view state);

// The whole sign-in of "chatgpt" or "google": nothing is stored unless every step succeeded.
// Reads the client settings from the stored "settings".
Task<Result<void>> provider_sign_in(const ProviderContext& ctx, const OpenSignInWindow& window, std::string provider);

// provider_sign_in {provider} → {ok: true}, or the sentence.
void add_sign_in_commands(CommandTable& table, const ProviderContext& providers, SignInWindowFn window);

}  // namespace velmora
