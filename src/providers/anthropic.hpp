#pragma once
// Anthropic's messages API: headers, body and content blocks of a call, the reply read back
// (thinking blocks kept with their signatures so they can be sent back unchanged), and the
// streamed form.
#include <string>
#include <string_view>

#include "platform/net/http_client.hpp"
#include "providers/context.hpp"
#include "providers/reply.hpp"
#include "providers/retry.hpp"
#include "providers/sse.hpp"
#include "settings/settings.hpp"

namespace velmora {

// The label of Anthropic requests in messages.
inline constexpr std::string_view kAnthropicLabel = "Claude (Anthropic)";

// content-type, version, browser-access, then the key as x-api-key, or as a bearer token with
// the OAuth beta header when it is an OAuth access token.
HttpHeaders anthropic_headers(const ProviderParams& params);

Json anthropic_body(const ProviderParams& params, const Json& messages, const Json& tools, std::string_view system);

// The "messages" list of a merged conversation.
Json anthropic_messages(const Json& merged);

Json image_block(const Json& attachment);

// POSTs the prepared body to the messages endpoint, afresh for each attempt.
RequestBuilderFn anthropic_request(const ProviderContext& ctx, HttpHeaders headers, std::string body);

ModelReply anthropic_parse(const Json& body);

Task<ProviderResult<ModelReply>> anthropic_call(const ProviderContext& ctx, const ProviderParams& params,
                                                const Json& messages, const Json& tools, std::string_view system,
                                                StopSignal& stop);

// The body gains "stream"; answer and thinking text go to their sinks as they arrive.
Task<ProviderResult<ModelReply>> anthropic_stream(const ProviderContext& ctx, const ProviderParams& params,
                                                  const Json& messages, const Json& tools, std::string_view system,
                                                  DeltaSink text_sink, DeltaSink thinking_sink, StopSignal& stop);

}  // namespace velmora
