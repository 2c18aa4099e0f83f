#include "providers/reply.hpp"

#include <cmath>

#include "util/text.hpp"

namespace velmora {

Json parse_json_or_empty(std::string_view text) {
    auto parsed = parse_json(text);
    return parsed ? std::move(*parsed) : Json::object();
}

ToolArgs read_tool_args(std::string_view text) {
    ToolArgs out;
    if (trim_unicode(text).empty()) return out;
    if (auto parsed = parse_json(text)) {
        out.args = std::move(*parsed);
        return out;
    }
    out.error = std::string(kCutOffArgumentsText);
    return out;
}

Json tool_calls_json(const std::vector<ToolCall>& calls) {
    Json list = Json::array();
    for (const auto& c : calls) {
        Json call{{"id", c.id}, {"name", c.name}, {"args", c.args}};
        if (c.args_error) call["argsError"] = *c.args_error;
        list.push_back(std::move(call));
    }
    return list;
}

ModelReply assistant_reply(std::string text, std::vector<ToolCall> calls) {
    ModelReply reply;
    reply.message = Json{{"role", "assistant"}, {"text", text}, {"toolCalls", tool_calls_json(calls)}};
    reply.text = std::move(text);
    reply.tool_calls = std::move(calls);
    return reply;
}

Json model_reply_json(const ModelReply& reply) {
    Json calls = tool_calls_json(reply.tool_calls);
    for (size_t i = 0; i < calls.size(); ++i)
        if (const auto& sig = reply.tool_calls[i].thought_signature) calls[i]["thoughtSignature"] = *sig;
    Json out{{"text", reply.text}, {"toolCalls", std::move(calls)}};
    if (reply.model) out["model"] = *reply.model;
    if (reply.fallback_model) out["fallbackModel"] = *reply.fallback_model;
    if (reply.requested_model) out["requestedModel"] = *reply.requested_model;
    if (reply.fallback_error) out["fallbackError"] = *reply.fallback_error;
    if (reply.usage) out["usage"] = *reply.usage;
    out["message"] = reply.message;
    return out;
}

const Json& empty_array() {
    static const Json a = Json::array();
    return a;
}

const Json& list_member(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    return v && v->is_array() ? *v : empty_array();
}


Json float_value(double v) { return std::isfinite(v) ? Json(v) : Json(); }

}  // namespace velmora
