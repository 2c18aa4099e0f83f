#pragma once
// One event of a chat-completions stream read for what the stream handler uses of it: the
// model, the usage, an error, and the first choice's delta (its content and tool calls). The
// rest of the event (ids, the object name, timestamps, finish reasons, other choices) is checked
// as JSON but never built, which is most of the work of parsing a small event.
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace velmora {

// {"model", "usage", "error", "choices": [{"delta"}]} with the members the event has, each kept
// value exactly as a full parse gives it (a repeated member: the last one); the full parse of
// the text when it is not an object; nullopt when the text is not valid JSON, as a full parse
// would refuse it.
std::optional<Json> read_chat_stream_event(std::string_view text);

}  // namespace velmora
