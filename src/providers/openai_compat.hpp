#pragma once
// The chat-completions protocol spoken by OpenAI, custom endpoints (OpenRouter among them), the
// local engine and the account cloud: headers, URL and body of a call, its reply read back, and
// the streamed form. Message lists and tool lists are JSON arrays (anything else reads as
// empty); conversation messages are the stored {role, text, images, toolCalls, results}.
#include <string>
#include <string_view>

#include "platform/net/http_client.hpp"
#include "providers/context.hpp"
#include "providers/reply.hpp"
#include "providers/retry.hpp"
#include "providers/sse.hpp"
#include "settings/settings.hpp"

namespace velmora {

// The host name whose presence in a custom base URL adds OpenRouter's attribution headers.
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";

// content-type, then the bearer key (the cloud's access token for the cloud), then the
// OpenRouter headers. Fails with the cloud sign-in sentence.
Task<Result<HttpHeaders>> openai_compat_headers(const ProviderContext& ctx, const ProviderParams& params);

// "{base}/chat/completions" for cloud, local and custom; OpenAI's own endpoint otherwise.
std::string chat_completions_url(const ProviderContext& ctx, const ProviderParams& params);

// The request body (before any stream members are added).
Json openai_compat_body(const ProviderParams& params, const Json& messages, const Json& tools, std::string_view system);

// POSTs the prepared body with the prepared headers, afresh for each attempt. The request goes
// straight to the endpoint: a proxy set in the environment was not chosen for the provider, and
// would see its key.
RequestBuilderFn post_json_request(std::shared_ptr<HttpClient> client, std::string url, HttpHeaders headers,
                                   std::string body);

// The reply of a 2xx chat-completions body; an unexpected shape gives an empty reply.
ModelReply openai_compat_parse(const Json& body);

// Each run of consecutive user messages merged into one (texts joined by a blank line, images
// in order).
Json merge_user_turns(const Json& messages);

Json openai_image_part(const Json& attachment);

// Whether the local engine is offered this tool (every tool is, for other providers).
bool local_tool_allowed(bool local, const Json& definition);

// gpt-5… and o<digit>… models, except the chat-latest ones, take an effort and no sampling.
bool is_reasoning_model(std::string_view model);

// A tool result's content as the text the providers send.
std::string tool_content_text(const Json* content);

// One non-streamed call: headers, body, sending with retries, and the reply read within the
// body time limit.
Task<ProviderResult<ModelReply>> openai_compat_call(const ProviderContext& ctx, const ProviderParams& params,
                                                    const Json& messages, const Json& tools, std::string_view system,
                                                    StopSignal& stop);

// One streamed call: the body gains "stream" (and "stream_options" except for custom
// endpoints); answer text goes to the sink as it arrives.
Task<ProviderResult<ModelReply>> openai_compat_stream(const ProviderContext& ctx, const ProviderParams& params,
                                                      const Json& messages, const Json& tools,
                                                      std::string_view system, DeltaSink text_sink, StopSignal& stop);

}  // namespace velmora
