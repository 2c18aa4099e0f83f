#include "providers/anthropic.hpp"

#include <cmath>

#include "providers/openai_compat.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

// Anthropic's OAuth access tokens begin with this (compared without regard to case).
constexpr std::string_view kOAuthTokenPrefix = "sk-ant-oat";

constexpr std::string_view kNoSampling[] = {"opus-4-7", "opus-4-8", "opus-4-9", "fable"};
constexpr std::string_view kAdaptiveThinking[] = {"opus-4-6", "opus-4-7", "opus-4-8", "opus-4-9", "sonnet-4-6", "fable"};

template <size_t N>
bool contains_any(const std::string& id, const std::string_view (&list)[N]) {
    for (auto entry : list)
        if (id.find(entry) != std::string::npos) return true;
    return false;
}

std::string anthropic_effort(std::string_view effort) {
    if (effort == "minimal" || effort == "low") return "low";
    if (effort == "high") return "high";
    return "medium";
}

Json user_entry(const Json& message) {
    Json content = Json::array();
    const Json& images = list_member(message, "images");
    for (const Json& image : images) content.push_back(image_block(image));
    const std::string text = json_str_field(message, "text");
    if (!text.empty() || images.empty()) content.push_back({{"type", "text"}, {"text", text}});
    return {{"role", "user"}, {"content", std::move(content)}};
}

Json assistant_entry(const Json& message) {
    Json content = Json::array();
    for (const Json& block : list_member(message, "thinking")) {
        if (json_str_field(block, "type") == "redacted_thinking")
            content.push_back({{"type", "redacted_thinking"}, {"data", json_member_or_null(block, "data")}});
        else
            content.push_back({{"type", "thinking"},
                               {"thinking", json_str_field(block, "thinking")},
                               {"signature", json_str_field(block, "signature")}});
    }
    const std::string text = json_str_field(message, "text");
    if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
    for (const Json& call : list_member(message, "toolCalls")) {
        const Json* args = json_member(call, "args");
        content.push_back({{"type", "tool_use"},
                           {"id", json_member_or_null(call, "id")},
                           {"name", json_member_or_null(call, "name")},
                           {"input", args && is_truthy(*args) ? *args : Json::object()}});
    }
    if (content.empty()) content.push_back({{"type", "text"}, {"text", "(thinking)"}});
    return {{"role", "assistant"}, {"content", std::move(content)}};
}

Json tool_result_entry(const Json& message) {
    Json content = Json::array();
    for (const Json& result : list_member(message, "results")) {
        const std::string text = tool_content_text(json_member(result, "content"));
        Json block{{"type", "tool_result"}, {"tool_use_id", json_member_or_null(result, "id")}};
        if (const Json* image = json_member(result, "image"); image && is_truthy(*image))
            block["content"] = Json::array({{{"type", "text"}, {"text", text}}, image_block(*image)});
        else
            block["content"] = text;
        content.push_back(std::move(block));
    }
    return {{"role", "user"}, {"content", std::move(content)}};
}

Task<ProviderResult<HttpResponse>> send(const ProviderContext& ctx, const ProviderParams& params, const Json& body,
                                        StopSignal& stop) {
    const RequestBuilderFn builder = anthropic_request(ctx, anthropic_headers(params), dump_json(body));
    co_return co_await send_for_reply(ctx, builder, kAnthropicLabel, stop);
}

Task<ProviderResult<ModelReply>> read_stream(HttpResponse response, DeltaSink text_sink, DeltaSink thinking_sink,
                                             const ProviderTimings& timings, StopSignal& stop) {
    AnthropicStreamState state;
    state.text_sink = std::move(text_sink);
    state.thinking_sink = std::move(thinking_sink);
    state.label = std::string(kAnthropicLabel);
    state.limits = timings.stream;
    const SseEventHandler handler = anthropic_stream_handler(state);
    auto read = co_await read_provider_stream(std::move(response), handler, stop, timings.idle_limit_ms,
                                              kAnthropicLabel, timings.stream);
    if (!read) co_return tl::unexpected(std::move(read.error()));
    co_return anthropic_stream_reply(state);
}

}  // namespace

HttpHeaders anthropic_headers(const ProviderParams& params) {
    HttpHeaders headers{{"content-type", "application/json"},
                        {"anthropic-version", "2023-06-01"},
                        {"anthropic-dangerous-direct-browser-access", "true"}};
    if (starts_with_ascii_ci(params.apiKey, kOAuthTokenPrefix)) {
        headers.push_back({"authorization", "Bearer " + params.apiKey});
        headers.push_back({"anthropic-beta", "oauth-2025-04-20"});
    } else {
        headers.push_back({"x-api-key", params.apiKey});
    }
    return headers;
}

Json image_block(const Json& attachment) {
    return {{"type", "image"},
            {"source",
             {{"type", "base64"},
              {"media_type", json_member_or_null(attachment, "mediaType")},
              {"data", json_member_or_null(attachment, "data")}}}};
}

Json anthropic_messages(const Json& merged) {
    Json out = Json::array();
    if (!merged.is_array()) return out;
    for (const Json& m : merged) {
        const std::string role = json_str_field(m, "role");
        if (role == "user") out.push_back(user_entry(m));
        else if (role == "assistant") out.push_back(assistant_entry(m));
        else out.push_back(tool_result_entry(m));
    }
    return out;
}

Json anthropic_body(const ProviderParams& params, const Json& messages, const Json& tools, std::string_view system) {
    const std::string id = ascii_lower(params.model);
    Json body{{"model", params.model},
              {"max_tokens", static_cast<int64_t>(params.maxTokens)},
              {"messages", anthropic_messages(merge_user_turns(messages))}};
    if (!contains_any(id, kNoSampling)) {
        if (params.temperature) body["temperature"] = float_value(*params.temperature);
        if (params.topP) body["top_p"] = float_value(*params.topP);
    }
    if (contains_any(id, kAdaptiveThinking)) {
        body["thinking"] = {{"type", "adaptive"}, {"display", params.showThinking ? "summarized" : "omitted"}};
        body["output_config"] = {{"effort", anthropic_effort(params.reasoningEffort)}};
    }
    if (!system.empty()) body["system"] = std::string(system);
    if (tools.is_array() && !tools.empty()) {
        Json list = Json::array();
        for (const Json& def : tools) {
            Json tool = Json::object();
            if (const Json* v = json_member(def, "name")) tool["name"] = *v;
            if (const Json* v = json_member(def, "description")) tool["description"] = *v;
            if (const Json* v = json_member(def, "parameters")) tool["input_schema"] = *v;
            list.push_back(std::move(tool));
        }
        body["tools"] = std::move(list);
    }
    return body;
}

RequestBuilderFn anthropic_request(const ProviderContext& ctx, HttpHeaders headers, std::string body) {
    return post_json_request(ctx.client(), ctx.endpoints().anthropic_messages, std::move(headers), std::move(body));
}

ModelReply anthropic_parse(const Json& body) {
    std::string text;
    std::vector<ToolCall> calls;
    Json thinking = Json::array();
    for (const Json& block : list_member(body, "content")) {
        const std::string type = json_str_field(block, "type");
        if (type == "text") {
            text += json_str_field(block, "text");
        } else if (type == "thinking") {
            thinking.push_back({{"type", "thinking"},
                                {"thinking", json_str_field(block, "thinking")},
                                {"signature", json_str_field(block, "signature")}});
        } else if (type == "redacted_thinking") {
            thinking.push_back({{"type", "redacted_thinking"}, {"data", json_member_or_null(block, "data")}});
        } else if (type == "tool_use") {
            ToolCall call;
            call.id = json_str_field(block, "id");
            call.name = json_str_field(block, "name");
            const Json* input = json_member(block, "input");
            call.args = input && is_truthy(*input) ? *input : Json::object();
            calls.push_back(std::move(call));
        }
    }
    ModelReply reply = assistant_reply(std::move(text), std::move(calls));
    if (!thinking.empty()) reply.message["thinking"] = std::move(thinking);
    return reply;
}

Task<ProviderResult<ModelReply>> anthropic_call(const ProviderContext& ctx, const ProviderParams& params,
                                                const Json& messages, const Json& tools, std::string_view system,
                                                StopSignal& stop) {
    auto response = co_await send(ctx, params, anthropic_body(params, messages, tools, system), stop);
    if (!response) co_return tl::unexpected(std::move(response.error()));
    const auto& t = ctx.timings();
    auto body = co_await read_json_reply(*response, t.body_limit_ms, kAnthropicLabel, stop);
    if (!body) co_return tl::unexpected(std::move(body.error()));
    co_return anthropic_parse(*body);
}

Task<ProviderResult<ModelReply>> anthropic_stream(const ProviderContext& ctx, const ProviderParams& params,
                                                  const Json& messages, const Json& tools, std::string_view system,
                                                  DeltaSink text_sink, DeltaSink thinking_sink, StopSignal& stop) {
    Json body = anthropic_body(params, messages, tools, system);
    body["stream"] = true;
    auto response = co_await send(ctx, params, body, stop);
    if (!response) co_return tl::unexpected(std::move(response.error()));
    co_return co_await read_stream(std::move(*response), std::move(text_sink), std::move(thinking_sink),
                                   ctx.timings(), stop);
}

}  // namespace velmora
