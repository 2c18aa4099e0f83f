#pragma once
// What every OAuth 2.0 refresh-token grant of the program shares: one form-encoded token
// request and the two fields a refreshed sign-in record takes from the reply. The Google and
// ChatGPT sign-ins and the MCP servers' sign-ins build their records with these.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class HttpClient;
struct HttpRequest;

// Form fields in the order they are sent, empty values included.
using TokenFormFields = std::vector<std::pair<std::string, std::string>>;

struct TokenRequestTexts {
    std::string_view unreachable;  // begins the message when no reply comes: "{}: {}."
    std::string_view refused;      // begins the message when the reply holds no token: "{}: {}"
};

// POSTs the fields form-encoded to the token endpoint. The reply object when the status is
// 2xx and its "access_token" is truthy; otherwise "{refused}: {detail}", the detail being the
// reply's "error_description", else its "error", else the status number. No reply at all (no
// connection, no answer within `limit`, the stop fired) gives "{unreachable}: {why}.". A body
// that is not JSON reads as an empty object.
Task<Result<Json>> google_token_request(HttpClient& http, std::string url, TokenFormFields fields,
                                        TokenRequestTexts texts, StopSignal& stop,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30));

// A token endpoint's answer: its status and its body read as JSON (an empty object when it is
// not an object).
struct TokenReply {
    int status = 0;
    Json body;
};

// Sends one token request and reads its answer, all of it within `limit`; the stop ends it at
// once. Fails with the client's message, "no answer within … seconds" or "the request was
// stopped". Never through a proxy.
Task<Result<TokenReply>> send_token_request(HttpClient& http, HttpRequest request, StopSignal& stop,
                                            std::chrono::milliseconds limit);

// The refresh token to keep: the reply's "refresh_token" when truthy (an issuer may rotate it),
// else the record's "refresh" (null when it has none), copied as it is.
Json auth_refresh_token(const Json& reply, const Json& record);

// The instant the new access token expires, in milliseconds since 1970: now plus "expires_in"
// seconds, or plus one hour when that is 0 or not a number.
Json expiry_from_expires_in(const Json& expires_in);

// Where the two accounts' sign-in records are stored (in the keychain).
inline constexpr std::string_view kGoogleAuthKey = "googleAuth";
inline constexpr std::string_view kChatgptAuthKey = "chatgptAuth";

// What the Google and ChatGPT sign-in records share: a record can be renewed when its "refresh"
// is truthy; a member read as text is empty when it is missing or falsy.
bool has_refresh_token(const Json& record);
// A record with an access token and an expiry more than a minute after `now` (ms since 1970).
bool token_fresh(const Json& record, uint64_t now = now_ms());
// Whether the account is signed in: the record holds both a truthy access and refresh token.
bool signed_in_record(const Json& record);
// A message without its closing full stop, for templates that add their own.
std::string_view without_full_stop(std::string_view text);
std::string record_text(const Json& record, std::string_view key);

// Takes a sign-in's refresh lock, or gives up holding nothing when the stop fires first. Run it
// on a strand: the two waits take turns.
Task<std::optional<AsyncMutex::Guard>> lock_unless_stopped(AsyncMutex& lock, StopSignal& stop);

}  // namespace velmora
