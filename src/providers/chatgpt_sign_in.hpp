#pragma once
// The ChatGPT sign-in of OpenAI: the stored access token while it is fresh, else a new one from
// the refresh grant at the ChatGPT sign-in's token endpoint, stored as a new record of exactly
// four members. Concurrent callers with a stale record wait for one refresh under the sign-ins'
// ChatGPT lock; the refresh has an overall time limit, and a caller that gives up frees the lock.
#include <string>
#include <string_view>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "providers/context.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

inline constexpr std::string_view kNotSignedInToChatGptText =
    "Not signed in to ChatGPT. Open Settings → Providers and sign in with ChatGPT.";
inline constexpr std::string_view kChatGptSignInExpiredText =
    "Your ChatGPT sign-in expired. Open Settings → Providers and sign in again.";

// The public client of the ChatGPT sign-in when the setting "chatgptClientId" is missing or blank.
inline constexpr std::string_view kDefaultChatGptClientId = "app_Qv7Rt2Lw9Xz4Nb8Kp3Hd6Fs1";
// The key of the issuer's namespaced authorisation claim inside an id_token.
inline constexpr std::string_view kChatGptAuthClaim = "https://api.openai.com/auth";

struct ChatGptAccess {
    std::string access;
    std::string account_id;  // empty when not known
};

// The settings' "chatgptClientId", trimmed, or the default one when it is missing or blank.
std::string chatgpt_client_id(const Json& settings);

// The claims of a JWT: its second piece decoded from padded base64url as JSON; an empty object
// when there is no such piece or it does not decode to a JSON object.
Json id_token_claims(std::string_view id_token);

// The account id an id_token names: "chatgpt_account_id", else that member of the namespaced
// authorisation claim, else the first organisation's id, else `stored`.
std::string chatgpt_account_id(std::string_view id_token, std::string_view stored);

// The record a token reply gives: {access, refresh, expires, accountID}, nothing else. The
// refresh token is the reply's when it rotated it, else the old record's.
Json chatgpt_record(const Json& reply, const Json& old_record);

// The access token of "chatgptAuth" and its account id, refreshed when it is due, or the
// sentence to show. The stop ends the wait for the lock and the token request; giving up frees
// the lock.
Task<Result<ChatGptAccess>> chatgpt_auth(const ProviderContext& ctx, StopSignal& stop);

}  // namespace velmora
