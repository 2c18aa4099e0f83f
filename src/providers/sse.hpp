#pragma once
// Server-sent events: the decoder that turns body pieces into event payloads, the reader that
// feeds parsed payloads to a handler as they arrive, and the handlers of chat-completions and
// Anthropic streams, which gather the reply and pass text on to the caller's sinks.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "platform/net/http_client.hpp"
#include "providers/reply.hpp"
#include "providers/retry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

// Receives one piece of streamed text (UTF-8).
using DeltaSink = std::function<void(std::string_view)>;

// What a handler answers to one payload: read on, or end the stream with a message.
struct SseStep {
    bool stop = false;
    std::string message;
    static SseStep next() { return {}; }
    static SseStep halt(std::string message) { return {true, std::move(message)}; }
};
using SseEventHandler = std::function<SseStep(const Json& payload)>;

// Size caps of one streamed reply, so that a stream that never ends cannot take all memory. A
// stream that passes one ends as an error naming it, as a whole-body read past its limit does.
struct StreamLimits {
    size_t event_bytes = size_t{16} << 20;      // an event still waiting for its blank line
    size_t answer_bytes = size_t{32} << 20;     // the answer text gathered
    size_t thinking_bytes = size_t{32} << 20;   // the reasoning gathered, signatures included
    size_t tool_args_bytes = size_t{16} << 20;  // the argument text of each tool call
    size_t parts = 1024;                        // tool calls (and Anthropic content blocks)
};

// Splits a byte stream into event data texts. Pieces may cut lines, events and UTF-8 characters
// anywhere; an incomplete character waits for the next piece, invalid bytes become U+FFFD.
// A piece handed over whole is framed where it lies: its complete events are read straight from
// it, and only an event that runs past its end (or into it from the piece before) is copied.
class SseDecoder {
public:
    void feed(std::string&& bytes);
    void feed(std::string_view bytes) { feed(std::string(bytes)); }
    void feed(const char* bytes) { feed(std::string_view(bytes)); }
    // The data of the next complete event (its "data:" lines trimmed and joined with "\n"),
    // skipping events without data; nullopt when no complete event is buffered. The text is
    // valid until the next call (or the next feed).
    std::optional<std::string_view> next_event();
    // The bytes of the event not yet complete, once next_event has given none.
    size_t unfinished_bytes() const {
        return text_.size() - head_ + pending_.size() + (piece_.size() - std::min(piece_at_, piece_.size()));
    }

private:
    void append_text(std::string_view valid);
    // What is left of the piece goes to the buffer (its incomplete last character to pending_).
    void buffer_piece_rest();
    // The data of one event's lines; none when no data line holds text.
    std::optional<std::string_view> event_data(std::string_view event);
    std::string pending_;  // an incomplete UTF-8 character
    std::string text_;     // decoded text not yet cut into events, CR LF read as LF
    std::string scratch_;  // an event's data lines joined
    bool cr_pending_ = false;  // the last piece ended in CR
    size_t head_ = 0;      // start of the unfinished event in text_
    size_t scanned_ = 0;   // text_ before this holds no event boundary after head_
    // The last piece, as it came (CR LF not yet read as LF): [piece_at_, piece_end_) is valid
    // text not yet framed, and what follows piece_end_ an incomplete character. It is framed in
    // place only while text_ holds nothing unfinished.
    std::string piece_;
    size_t piece_at_ = 0;
    size_t piece_end_ = 0;
};

// Reads the stream until "[DONE]", the end of the body or a stop (all fine, the handler's state
// holds the reply), and fails with a sentence naming the label when the body breaks off, the
// handler stops it (an error event or one of its caps), nothing arrives for idle_limit_ms, or an
// event grows past limits.event_bytes without ending.
Task<Result<void>> read_sse_events(HttpResponse response, const SseEventHandler& handler, StopSignal& stop,
                                   uint64_t idle_limit_ms, std::string_view label = {},
                                   const StreamLimits& limits = {});

// read_sse_events for a provider call: the stop marker when the signal fired, the reader's
// sentence when the stream failed, nothing when it ended as it should (the handler's state then
// holds the reply).
Task<ProviderResult<void>> read_provider_stream(HttpResponse response, const SseEventHandler& handler,
                                                StopSignal& stop, uint64_t idle_limit_ms, std::string_view label,
                                                const StreamLimits& limits);

// "32 MB", "4 KB" or "100 bytes": how the cap sentences give a size.
std::string size_text(size_t bytes);

// The member's text when the value is an object and the member a text, else "".
std::string json_str_field(const Json& value, std::string_view name);

// A sink that records that streamed output arrived, then passes the piece on.
DeltaSink forward_delta(std::atomic<bool>& seen, DeltaSink inner);

// ---- what the stream handlers share ----

// "{Label} reported an error in the middle of its answer: {detail}." from an error member.
std::string stream_error_message(std::string_view label, const Json& error);
// Hands the piece to the sink when there is one.
void send_to(const DeltaSink& sink, std::string_view piece);
// Whether `more` bytes still fit beside `held` under the cap.
bool fits(size_t held, size_t more, size_t cap);
// Ends a stream whose `what` ("The answer", "The reasoning") grew past its cap.
SseStep past_cap(std::string_view what, std::string_view label, size_t cap);
// Ends a stream that sent more tool calls than the cap.
SseStep too_many_parts(std::string_view label, size_t cap);

// ---- chat-completions streams ----

struct StreamedToolCall {
    std::string id;
    std::string name;
    std::string arguments;
};

struct OpenAiStreamState {
    std::optional<Json> usage;  // the last truthy usage seen
    std::string model;          // the first non-empty model seen
    std::string text;
    DeltaSink text_sink;
    std::map<int64_t, StreamedToolCall> tool_calls;  // by stream index
    std::string label;  // names the provider when the stream carries an error
    StreamLimits limits;
};

SseStep openai_stream_event(OpenAiStreamState& state, const Json& payload);
SseEventHandler openai_stream_handler(OpenAiStreamState& state);

// Takes the next call in index order, skipping parts that never got a name; nullopt when none
// is left. A call whose id never came gets "call_" and 8 base-36 characters.
std::optional<ToolCall> next_streamed_tool_call(std::map<int64_t, StreamedToolCall>& parts);

// The reply gathered from a finished chat-completions stream.
ModelReply openai_stream_reply(OpenAiStreamState& state);

// ---- Anthropic streams ----

struct AnthropicBlock {
    enum class Kind { tool_use, thinking, redacted_thinking, other };
    Kind kind = Kind::other;
    std::string id, name, input;     // tool use
    std::string thinking, signature; // thinking
    Json data;                       // redacted thinking
};

struct AnthropicStreamState {
    std::map<int64_t, AnthropicBlock> blocks;  // by block index
    std::string text;
    DeltaSink text_sink;
    DeltaSink thinking_sink;
    std::string label;
    StreamLimits limits;
    size_t thinking_bytes = 0;  // over every thinking block
};

SseStep anthropic_stream_event(AnthropicStreamState& state, const Json& payload);
SseEventHandler anthropic_stream_handler(AnthropicStreamState& state);

// The reply gathered from a finished Anthropic stream: tool calls and thinking blocks in block
// order, the message with "thinking" only when there is some.
ModelReply anthropic_stream_reply(const AnthropicStreamState& state);

}  // namespace velmora
