#pragma once
// The stream reader for handlers that read each event's data text themselves, so that a reading
// can build only what its handler uses (the chat-completions handler does: chat_stream_event.hpp).
#include <functional>
#include <string_view>

#include "providers/sse.hpp"

namespace velmora {

using SseTextHandler = std::function<SseStep(std::string_view data)>;

// read_sse_events with each event's data text handed over unparsed ("[DONE]" still ends it).
Task<Result<void>> read_sse_texts(HttpResponse response, const SseTextHandler& handler, StopSignal& stop,
                                  uint64_t idle_limit_ms, std::string_view label = {},
                                  const StreamLimits& limits = {});

// read_provider_stream on the event texts.
Task<ProviderResult<void>> read_provider_stream(HttpResponse response, const SseTextHandler& handler,
                                                StopSignal& stop, uint64_t idle_limit_ms, std::string_view label,
                                                const StreamLimits& limits);

// openai_stream_handler on the event texts, each read only for what openai_stream_event uses.
SseTextHandler openai_stream_text_handler(OpenAiStreamState& state);

}  // namespace velmora
