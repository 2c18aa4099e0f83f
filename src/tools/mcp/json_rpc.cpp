#include "tools/mcp/json_rpc.hpp"

#include <limits>
#include <utility>

namespace velmora {

Json mcp_request_message(uint64_t id, std::string_view method, Json params) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = method;
    message["params"] = std::move(params);
    return message;
}

Json mcp_notification_message(std::string_view method, Json params) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = std::move(params);
    return message;
}

std::optional<int64_t> mcp_reply_id(const Json& message) {
    const Json* id = json_member(message, "id");
    if (!id || message.contains("method")) return std::nullopt;
    if (id->is_number_unsigned()) {
        const uint64_t v = id->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (id->is_number_integer()) return id->get<int64_t>();
    return std::nullopt;
}

Result<Json> read_mcp_reply(const Json& message) {
    if (const Json* error = json_member(message, "error")) {
        if (auto text = json_string_member(*error, "message")) return fail(std::move(*text));
        return fail("rpc error " + dump_json(*error));
    }
    if (const Json* result = json_member(message, "result")) return *result;
    return Json();
}

Result<Json> read_mcp_reply(Json&& message) {
    if (json_member(message, "error")) return read_mcp_reply(std::as_const(message));
    if (message.is_object())
        if (auto it = message.find("result"); it != message.end()) return std::move(*it);
    return Json();
}

std::optional<Json> event_stream_reply(std::string_view body, uint64_t id) {
    std::optional<Json> first_result;
    for (size_t start = 0; start <= body.size();) {
        size_t end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(start, end - start);
        start = end + 1;
        if (line.size() < 5 || !line.starts_with("data:")) continue;
        line.remove_prefix(5);
        if (line.starts_with(' ')) line.remove_prefix(1);
        auto parsed = parse_json(line);
        if (!parsed || !parsed->is_object()) continue;
        const auto reply_id = mcp_reply_id(*parsed);
        if (reply_id && *reply_id >= 0 && static_cast<uint64_t>(*reply_id) == id) return std::move(*parsed);
        if (!first_result && parsed->contains("result") && !parsed->contains("method")) first_result = std::move(*parsed);
    }
    return first_result;
}

std::vector<std::string> json_string_list(const Json& items) {
    std::vector<std::string> out;
    if (!items.is_array()) return out;
    for (const Json& item : items)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

}  // namespace velmora
