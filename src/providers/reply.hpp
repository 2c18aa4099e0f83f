#pragma once
// What a model call gives back, shared by every provider: the tool calls the model asked for
// and the reply record, with the small helpers that build them, and the kinds of failure.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora {

struct ToolCall {
    std::string id;
    std::string name;
    Json args = Json::object();
    // Gemini's signature of a call that came with one.
    std::optional<std::string> thought_signature;
    // Set when the call's argument text was cut off or unreadable: the call must not be run,
    // and this sentence goes back to the model as the tool's result instead. Kept in the stored
    // message as "argsError".
    std::optional<std::string> args_error;
    // What the side panel is shown of the arguments (the "tool" event and any confirmation) when
    // that must differ from what the tool gets: a workflow node's resolved credentials are shown
    // as the templates they came from, never as the secret.
    std::optional<Json> shown_args;
};

// What a failed provider call came to, as far as the place that read the reply can tell: from
// the HTTP status when one came, `stopped` for the stop marker and `network` when no reply came
// at all. `none` when it is not known (a stream's error event, a message in a 2xx body, a
// sentence made before anything was sent); the readers then go by the sentence.
enum class ProviderFailureKind {
    none,
    auth,          // 401, 403
    rate_limited,  // 429, a daily quota included: the detail of the body tells those apart
    quota,         // 402: no credits or quota left to pay for the request
    not_found,     // 404
    server,        // 5xx
    stopped,
    network,  // refused, broken off or timed out: the reply, or the rest of its body, never came
};

struct ModelReply {
    std::string text;
    std::vector<ToolCall> tool_calls;
    std::optional<std::string> model;            // as the provider reported it
    std::optional<std::string> fallback_model;   // set only when a fallback answered
    std::optional<std::string> requested_model;  // with fallback_model: the first candidate
    std::optional<std::string> fallback_error;   // with fallback_model: why the one before failed
    ProviderFailureKind fallback_kind = ProviderFailureKind::none;  // with fallback_model: that failure's kind
    Json message = Json::object();               // the assistant message to store
    std::optional<Json> usage;                   // token usage, when the provider reports it
};

// The value the text holds (any kind), or an empty object for anything that is not one JSON
// value, the empty text included.
Json parse_json_or_empty(std::string_view text);

// What the model is told instead of a result when a call's arguments were cut off.
inline constexpr std::string_view kCutOffArgumentsText = "The arguments of this call were cut off; call it again.";

// A tool call's arguments from their streamed or reported text. Blank text means no arguments;
// text that does not read as JSON was cut off (or garbled): the arguments are empty and the
// call carries kCutOffArgumentsText to give the model instead of running it.
struct ToolArgs {
    Json args = Json::object();
    std::optional<std::string> error;
};
ToolArgs read_tool_args(std::string_view text);

// [{id, name, args}] in call order, with "argsError" after them for a call that must not run.
Json tool_calls_json(const std::vector<ToolCall>& calls);

// The reply with the message {role: "assistant", text, toolCalls}; usage and the optional
// members are left for the caller.
ModelReply assistant_reply(std::string text, std::vector<ToolCall> calls);

// The reply as one JSON object, for tools and logs of what was answered (never the request).
Json model_reply_json(const ModelReply& reply);

// Readers the providers share when they take a reply or a history message apart.
const Json& empty_array();
// The member when it is an array, else an empty array.
const Json& list_member(const Json& object, std::string_view key);
// The number, or null for a value JSON cannot hold (NaN, infinities).
Json float_value(double v);

}  // namespace velmora
