#pragma once
// Google's Gemini generateContent API: the model URL, the headers of either sign-in (an API key
// or a Google account), the request body, and the reply's parts read back, streamed or whole.
// Thought signatures come back on the parts they were given with and return to Gemini through
// the stored conversation on the next request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/http_client.hpp"
#include "providers/context.hpp"
#include "providers/reply.hpp"
#include "providers/retry.hpp"
#include "providers/sse.hpp"
#include "settings/settings.hpp"

namespace velmora {

// The label of Gemini requests in messages.
inline constexpr std::string_view kGeminiLabel = "Google Gemini";

// "{origin}/v1beta/models/{model id, percent-encoded}:{method}"; the streamed call appends
// "?alt=sse" to the method "streamGenerateContent".
std::string gemini_model_url(const ProviderContext& ctx, std::string_view model, std::string_view method);

// Whether the model id, ASCII letters lowered, holds "gemini-" and a digit from 3 to 9.
bool is_gemini3_or_later(std::string_view model);

// content-type, then the API key as x-goog-api-key; for "gemini" signed in with a Google
// account, the access token as a bearer token and x-goog-user-project when the sign-in names a
// project. Fails with the sign-in's sentence.
Task<Result<HttpHeaders>> gemini_auth_headers(const ProviderContext& ctx, const ProviderParams& params,
                                              StopSignal& stop);

// The request body. `fallback` is set when the model is not the first candidate: a signature
// belongs to the model that made it, so none is sent to another.
Json gemini_body(const ProviderParams& params, const Json& messages, const Json& tools, std::string_view system,
                 bool fallback);

// A tool's parameter schema reduced to what Gemini accepts.
Json gemini_schema(const Json& schema);

Json gemini_image_part(const Json& attachment);

// POSTs the prepared body with the prepared headers, afresh for each attempt.
RequestBuilderFn gemini_request(const ProviderContext& ctx, std::string url, HttpHeaders headers, std::string body);

// The reply under construction while its parts are read.
struct GeminiReply {
    std::string text;
    std::optional<std::string> signature;  // the first one that came on a text part
    std::vector<ToolCall> calls;
};

// Reads reply parts into `reply`: text to the text sink, thought text only to the thinking sink
// (never into the answer), function calls with a new "fc_" id each. Empty sinks take nothing.
void gemini_parse_parts(const Json& parts, GeminiReply& reply, const DeltaSink& text_sink = {},
                        const DeltaSink& thinking_sink = {});

// The reply record: {role, text, toolCalls} and the signature when one came.
ModelReply gemini_parse(GeminiReply reply);

// The `content.parts` of a reply's first candidate; empty when any step is missing.
const Json& gemini_first_parts(const Json& body);

// The sentence for a reply Gemini refused to give: no candidates and a prompt block reason, or a
// first candidate without parts that ended for a reason other than "STOP". Nothing for a reply
// that merely came back empty.
std::optional<std::string> gemini_refusal(const Json& body);

// A streamed call's state: the reply under construction for the whole stream, the sinks, and
// what the events said about why it ended.
struct GeminiStreamState {
    GeminiReply reply;
    DeltaSink text_sink;
    DeltaSink thinking_sink;
    StreamLimits limits;
    size_t thinking_bytes = 0;
    bool saw_parts = false;
    std::string block_reason;   // promptFeedback.blockReason, when an event gave one
    std::string finish_reason;  // the last finishReason of the first candidate
};

// One event of a streamed call: its first candidate's parts go to gemini_parse_parts. An error
// event or a part past the stream's caps ends the stream with a sentence.
SseStep gemini_stream_event(GeminiStreamState& state, const Json& payload);
SseEventHandler gemini_stream_handler(GeminiStreamState& state);

// The refusal sentence of a finished stream that gave no parts at all, like gemini_refusal.
std::optional<std::string> gemini_stream_refusal(const GeminiStreamState& state);

// One non-streamed call to generateContent.
Task<ProviderResult<ModelReply>> gemini_call(const ProviderContext& ctx, const ProviderParams& params,
                                             const Json& messages, const Json& tools, std::string_view system,
                                             bool fallback, StopSignal& stop);

// One streamed call to streamGenerateContent; answer and thought text reach their sinks as
// they arrive.
Task<ProviderResult<ModelReply>> gemini_stream(const ProviderContext& ctx, const ProviderParams& params,
                                               const Json& messages, const Json& tools, std::string_view system,
                                               bool fallback, DeltaSink text_sink, DeltaSink thinking_sink,
                                               StopSignal& stop);

}  // namespace velmora
