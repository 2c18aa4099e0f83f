#pragma once
// What every provider call is made with: the shared HTTP client, the fixed endpoints of the
// public provider APIs, the time and size limits, the cloud sign-in and the stored sign-ins of
// the providers (their records and refresh locks). Built once by the
// brain; tests build their own with the endpoints aimed at a fake server on 127.0.0.1 and short
// limits.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <optional>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "platform/net/http_client.hpp"
#include "providers/retry.hpp"
#include "providers/sse.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

struct ProviderEndpoints {
    std::string openai_chat_completions = "https://api.openai.com/v1/chat/completions";
    std::string anthropic_messages = "https://api.anthropic.com/v1/messages";
    std::string openai_embeddings = "https://api.openai.com/v1/embeddings";
    std::string gemini_api = "https://generativelanguage.googleapis.com";  // origin, without a path
    // The Live voice service: a WebSocket on the same host.
    std::string gemini_live =
        "wss://generativelanguage.googleapis.com/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
    std::string google_token = "https://oauth2.googleapis.com/token";      // the Google sign-in's refresh grant
    std::string google_authorize = "https://accounts.google.com/o/oauth2/v2/auth";  // the Google first sign-in
    std::string chatgpt_backend = "https://chatgpt.com";      // origin of the ChatGPT account's responses and models
    std::string chatgpt_sign_in = "https://auth.openai.com";  // origin of the ChatGPT sign-in (authorize, token)
};

struct ProviderTimings {
    uint64_t attempt_limit_ms = 60000;  // status line and headers of one attempt
    uint32_t retries = 3;
    uint64_t body_limit_ms = 120000;    // the whole body of a reply that is not streamed
    uint64_t idle_limit_ms = 60000;     // the longest silence inside a streamed reply
    RetryTiming retry;                  // back-off and waits between attempts
    StreamLimits stream;                // size caps of a streamed reply
    // The whole of a sign-in's token request; its refresh lock is held that long at most.
    std::chrono::milliseconds token_limit{30000};
};

// Where the stored sign-in records ("googleAuth", "chatgptAuth") live: read afresh on every use, written back
// with the change announced to the pages.
struct SignInRecords {
    std::function<Json(std::string_view key)> load;  // null when missing
    std::function<void(std::string_view key, Json value)> save;
    // Writes the value only while the stored record's "refresh" still equals `refresh`, in one
    // atomic step; true when written. Unset, a load and a save do it (tests without a store).
    std::function<bool(std::string_view key, const Json& refresh, Json value)> save_if_refresh;
};

// Writes a renewed record only while the stored one still holds the refresh token the renewal
// used: a sign-out, or a new sign-in, while the token request was out is never undone.
bool save_renewed_record(const SignInRecords& records, std::string_view key, const Json& used_refresh, Json renewed);

// The sign-ins of the providers that take one, with the locks that let concurrent callers with
// a stale record refresh it once.
class SignIns {
public:
    SignIns(asio::any_io_executor executor, SignInRecords records)
        : google_refresh_lock(executor), chatgpt_refresh_lock(executor), records(std::move(records)) {}

    AsyncMutex google_refresh_lock;   // held across the token request
    AsyncMutex chatgpt_refresh_lock;  // the same for the ChatGPT sign-in
    const SignInRecords records;
};

// The access token of the stored cloud session, renewed when due, or the sentence to show.
using CloudTokenFn = std::function<Task<Result<std::string>>()>;
// Where that token may go: the base address of the cloud that issued the session, whatever
// address the settings name now.
using CloudTokenBaseFn = std::function<std::string()>;

class ProviderContext {
public:
    explicit ProviderContext(std::shared_ptr<HttpClient> client, ProviderEndpoints endpoints = {},
                             ProviderTimings timings = {}, CloudTokenFn cloud_token = {},
                             std::shared_ptr<SignIns> sign_ins = nullptr, CloudTokenBaseFn cloud_token_base = {})
        : client_(std::move(client)),
          endpoints_(std::move(endpoints)),
          timings_(std::move(timings)),
          cloud_token_(std::move(cloud_token)),
          cloud_token_base_(std::move(cloud_token_base)),
          sign_ins_(std::move(sign_ins)) {}

    const std::shared_ptr<HttpClient>& client() const { return client_; }
    const ProviderEndpoints& endpoints() const { return endpoints_; }
    const ProviderTimings& timings() const { return timings_; }
    // None: nobody is signed in to anything (tests that need no sign-in).
    const std::shared_ptr<SignIns>& sign_ins() const { return sign_ins_; }
    // Fails with the sign-in sentence when no cloud session source was given.
    Task<Result<std::string>> cloud_access_token() const;
    // The cloud models' base address (without "/v1") when the session's is known; none leaves
    // the provider parameters' address.
    std::optional<std::string> cloud_token_base() const {
        if (!cloud_token_base_) return std::nullopt;
        return cloud_token_base_();
    }

private:
    std::shared_ptr<HttpClient> client_;
    ProviderEndpoints endpoints_;
    ProviderTimings timings_;
    CloudTokenFn cloud_token_;
    CloudTokenBaseFn cloud_token_base_;
    std::shared_ptr<SignIns> sign_ins_;
};

// Sends with the context's time limits and retries. A final status outside 2xx becomes the
// failure in the provider's own words, so the caller is handed only successful responses.
Task<ProviderResult<HttpResponse>> send_for_reply(const ProviderContext& ctx, const RequestBuilderFn& builder,
                                                  std::string_view label, StopSignal& stop);

}  // namespace velmora
