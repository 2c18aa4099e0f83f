#pragma once
// The JSON-RPC 2.0 messages of the MCP client: what it sends, and how it reads what comes back
// over either transport.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

// {"jsonrpc": "2.0", "id", "method", "params"}, in this order.
Json mcp_request_message(uint64_t id, std::string_view method, Json params);
// {"jsonrpc": "2.0", "method", "params"}: no id, and no answer expected.
Json mcp_notification_message(std::string_view method, Json params);

// The id of a message that answers a request: an integer "id" that fits a signed 64-bit value,
// on an object without "method". A server's own requests carry ids of the server's choosing,
// which may equal one of ours; they are never taken for an answer.
std::optional<int64_t> mcp_reply_id(const Json& message);

// A reply's outcome: its "error" fails it (the error's text "message", else "rpc error " and the
// error written as JSON); otherwise its "result", null when it has none or is not an object.
Result<Json> read_mcp_reply(const Json& message);
// The same, with the result moved out of the message rather than copied.
Result<Json> read_mcp_reply(Json&& message);

// The message of an event-stream body that answers request `id`: of the "data:" lines that hold
// JSON, the first object with that id, else the first that carries a "result". Notifications and
// other servers' chatter never count as the answer: none of them gives nothing.
std::optional<Json> event_stream_reply(std::string_view body, uint64_t id);

// The texts among an array's items, in order; every other item is skipped.
std::vector<std::string> json_string_list(const Json& items);

}  // namespace velmora
