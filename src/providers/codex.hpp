#pragma once
// OpenAI through a ChatGPT account: the responses endpoint of the ChatGPT backend with the
// user's own sign-in. Every call is streamed; the request's headers, body and input items, the
// stream's events read into text and tool calls, and the model list of the settings page's
// picker (`codex_models`).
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

class CommandTable;

// The label of ChatGPT-account requests in messages.
inline constexpr std::string_view kCodexLabel = "ChatGPT (Codex)";
// The model of a call whose settings name none.
inline constexpr std::string_view kDefaultCodexModel = "gpt-5.1-codex";

// The headers of one responses call, in their order: content-type, the bearer token,
// openai-beta, originator, session_id, accept, and the account id when there is one.
HttpHeaders codex_headers(std::string_view access, std::string_view account_id, std::string_view session_id);

// "{backend}/backend-api/codex/responses" and "{backend}/backend-api/codex/models?client_version=1.3.0".
std::string codex_responses_url(const ProviderContext& ctx);
std::string codex_models_url(const ProviderContext& ctx);

// The request body: {model, instructions, input, store, stream, include, reasoning} and, only
// when tools are given, {tools, tool_choice, parallel_tool_calls}.
Json codex_body(const ProviderParams& params, const Json& messages, const Json& tools, std::string_view system);

// The conversation (user turns merged) as responses input items.
Json codex_input_items(const Json& messages);

Json codex_image_part(const Json& attachment);

// POSTs the prepared body with the prepared headers, afresh for each attempt.
RequestBuilderFn codex_request(const ProviderContext& ctx, HttpHeaders headers, std::string body);

// A function call of the stream while it is put together; `key` is the output item's id, or its
// output index as text when the item has none.
struct CodexPendingCall {
    std::string key;
    std::string call_id;
    std::string name;
    std::string arguments;
};

struct CodexStreamState {
    std::string text;
    std::vector<CodexPendingCall> calls;  // in the order their keys were first seen
    DeltaSink text_sink;
    DeltaSink reasoning_sink;
    StreamLimits limits;
};

// One event of the stream: text and reasoning deltas to their sinks, function calls merged into
// the pending list, "error" and "response.failed" end it with "Codex: …".
SseStep codex_event(CodexStreamState& state, const Json& event);
SseEventHandler codex_stream_handler(CodexStreamState& state);

// The finished calls in list order, without the unnamed ones; a call without an id gets
// "call_" and 8 characters.
std::vector<ToolCall> codex_tool_call(const std::vector<CodexPendingCall>& calls);

// One call: the ChatGPT sign-in, the request with its session id shared by all its retries, the
// stream read to its end. A stream that stalls past the idle limit fails with a sentence; the
// stop gives the stop marker.
Task<ProviderResult<ModelReply>> codex_send(const ProviderContext& ctx, const ProviderParams& params,
                                            const Json& messages, const Json& tools, std::string_view system,
                                            DeltaSink text_sink, DeltaSink reasoning_sink, StopSignal& stop);

// One element of the model list's "models" as {id, label}, or null when it is left out.
Json codex_model_entry(const Json& model);

// The models the signed-in account may use, [{id, label}], or the sentence to show.
Task<Result<Json>> codex_models(const ProviderContext& ctx);

// codex_models {}.
void add_codex_commands(CommandTable& table, const ProviderContext& providers);

}  // namespace velmora
