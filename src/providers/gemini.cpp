#include "providers/gemini.hpp"

#include <fmt/format.h>

#include "providers/google_sign_in.hpp"
#include "providers/openai_compat.hpp"
#include "util/random_id.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr std::string_view kScreenshotNote = "(Screenshot from the tool call above)";
constexpr std::string_view kEmptyAssistantText = "(thinking)";

bool truthy_member(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    return v && is_truthy(*v);
}

std::string thinking_level(std::string_view effort) {
    if (effort == "low" || effort == "high" || effort == "minimal") return std::string(effort);
    return "medium";
}

int64_t thinking_budget(std::string_view effort) {
    if (effort == "minimal") return 512;
    if (effort == "low") return 2048;
    if (effort == "high") return 24576;
    return 8192;
}

Json generation_config(const ProviderParams& params) {
    Json config{{"maxOutputTokens", static_cast<int64_t>(params.maxTokens)}};
    const bool gemini3 = is_gemini3_or_later(params.model);
    if (!gemini3) {
        if (params.temperature) config["temperature"] = float_value(*params.temperature);
        if (params.topP) config["topP"] = float_value(*params.topP);
    }
    if (gemini3) {
        config["thinkingConfig"] = {{"thinkingLevel", thinking_level(params.reasoningEffort)},
                                    {"includeThoughts", params.showThinking}};
    } else if (ascii_lower(params.model).find("gemini-2.5") != std::string::npos) {
        config["thinkingConfig"] = {{"thinkingBudget", thinking_budget(params.reasoningEffort)},
                                    {"includeThoughts", params.showThinking}};
    }
    return config;
}

// A signature belongs to the model that wrote it; a fallback model would refuse it.
void add_signature(Json& part, const Json* signature, bool fallback) {
    if (!fallback && signature && is_truthy(*signature)) part["thoughtSignature"] = *signature;
}

void add_user(Json& contents, const Json& message) {
    Json parts = Json::array();
    const Json& images = list_member(message, "images");
    for (const Json& image : images) parts.push_back(gemini_image_part(image));
    const std::string text = json_str_field(message, "text");
    if (!text.empty() || images.empty()) parts.push_back({{"text", text}});
    contents.push_back({{"role", "user"}, {"parts", std::move(parts)}});
}

void add_assistant(Json& contents, const Json& message, bool fallback) {
    Json parts = Json::array();
    const Json* signature = json_member(message, "thoughtSignature");
    const std::string text = json_str_field(message, "text");
    if (!text.empty()) {
        Json part{{"text", text}};
        add_signature(part, signature, fallback);
        parts.push_back(std::move(part));
    }
    for (const Json& call : list_member(message, "toolCalls")) {
        const Json* args = json_member(call, "args");
        Json part{{"functionCall",
                   {{"name", json_member_or_null(call, "name")}, {"args", args && is_truthy(*args) ? *args : Json::object()}}}};
        add_signature(part, json_member(call, "thoughtSignature"), fallback);
        parts.push_back(std::move(part));
    }
    if (parts.empty()) {
        Json part{{"text", kEmptyAssistantText}};
        add_signature(part, signature, fallback);
        parts.push_back(std::move(part));
    }
    contents.push_back({{"role", "model"}, {"parts", std::move(parts)}});
}

void add_tool_results(Json& contents, const Json& message) {
    const Json& results = list_member(message, "results");
    // Gemini refuses an entry without parts, and a message without results answers nothing.
    if (results.empty()) return;
    Json parts = Json::array();
    Json images = Json::array();
    for (const Json& result : results) {
        parts.push_back({{"functionResponse",
                          {{"name", json_member_or_null(result, "name")},
                           {"response", {{"result", tool_content_text(json_member(result, "content"))}}}}}});
        if (const Json* image = json_member(result, "image"); image && is_truthy(*image))
            images.push_back(gemini_image_part(*image));
    }
    contents.push_back({{"role", "user"}, {"parts", std::move(parts)}});
    if (!images.empty()) {
        images.push_back({{"text", kScreenshotNote}});
        contents.push_back({{"role", "user"}, {"parts", std::move(images)}});
    }
}

Json gemini_contents(const Json& messages, bool fallback) {
    Json contents = Json::array();
    for (const Json& m : merge_user_turns(messages)) {
        const std::string role = json_str_field(m, "role");
        if (role == "user") add_user(contents, m);
        else if (role == "assistant") add_assistant(contents, m, fallback);
        else add_tool_results(contents, m);
    }
    return contents;
}

Json function_declaration(const Json& definition) {
    Json declaration = Json::object();
    if (!definition.is_object()) return declaration;
    if (const Json* v = json_member(definition, "name")) declaration["name"] = *v;
    if (const Json* v = json_member(definition, "description")) declaration["description"] = *v;
    if (const Json* v = json_member(definition, "parameters")) declaration["parameters"] = gemini_schema(*v);
    return declaration;
}

// A JSON Schema type list ("type": ["string", "null"]) says the value may also be null; Gemini
// takes one type, so the first real one stands for the list.
std::optional<std::string> schema_type(const Json& type) {
    if (type.is_string()) return unicode_upper(type.get<std::string>());
    if (type.is_array()) {
        bool null_only = false;
        for (const Json& t : type) {
            if (!t.is_string()) continue;
            if (t.get<std::string>() == "null") {
                null_only = true;
                continue;
            }
            return unicode_upper(t.get<std::string>());
        }
        if (null_only) return "NULL";
        return std::nullopt;
    }
    return unicode_upper(dump_json(type));
}

const Json& first_candidate(const Json& body) {
    static const Json none;
    const Json& candidates = list_member(body, "candidates");
    return candidates.empty() ? none : candidates[0];
}

std::string reason_text(const Json& object, std::string_view key) { return json_str_field(object, key); }

std::optional<std::string> refusal_sentence(std::string_view block_reason, std::string_view finish_reason) {
    if (!block_reason.empty())
        return fmt::format("{} blocked this request ({}) and sent no answer. Reword it and try again.", kGeminiLabel,
                           block_reason);
    if (!finish_reason.empty() && finish_reason != "STOP")
        return fmt::format("{} ended its reply without an answer ({}). Try again, or reword the request.",
                           kGeminiLabel, finish_reason);
    return std::nullopt;
}

Task<ProviderResult<HttpResponse>> send(const ProviderContext& ctx, const ProviderParams& params, std::string url,
                                        const Json& body, StopSignal& stop) {
    auto headers = co_await gemini_auth_headers(ctx, params, stop);
    if (stop.fired()) co_return provider_stopped();
    if (!headers) co_return provider_fail(std::move(headers.error()));
    const RequestBuilderFn builder = gemini_request(ctx, std::move(url), std::move(*headers), dump_json(body));
    co_return co_await send_for_reply(ctx, builder, kGeminiLabel, stop);
}

Task<ProviderResult<ModelReply>> read_stream(HttpResponse response, DeltaSink text_sink, DeltaSink thinking_sink,
                                             const ProviderTimings& timings, StopSignal& stop) {
    GeminiStreamState state;
    state.text_sink = std::move(text_sink);
    state.thinking_sink = std::move(thinking_sink);
    state.limits = timings.stream;
    const SseEventHandler handler = gemini_stream_handler(state);
    auto read = co_await read_provider_stream(std::move(response), handler, stop, timings.idle_limit_ms, kGeminiLabel,
                                              timings.stream);
    if (!read) co_return tl::unexpected(std::move(read.error()));
    if (auto refusal = gemini_stream_refusal(state)) co_return provider_fail(std::move(*refusal));
    co_return gemini_parse(std::move(state.reply));
}

}  // namespace

std::string gemini_model_url(const ProviderContext& ctx, std::string_view model, std::string_view method) {
    return fmt::format("{}/v1beta/models/{}:{}", ctx.endpoints().gemini_api, encode_uri_component(model), method);
}

bool is_gemini3_or_later(std::string_view model) {
    const std::string id = ascii_lower(model);
    for (char digit = '3'; digit <= '9'; ++digit)
        if (id.find(std::string("gemini-") + digit) != std::string::npos) return true;
    return false;
}

Task<Result<HttpHeaders>> gemini_auth_headers(const ProviderContext& ctx, const ProviderParams& params,
                                              StopSignal& stop) {
    if (params.provider == "gemini" && params.geminiAuth == "google") {
        auto access = co_await google_access_token(ctx, stop);
        if (!access) co_return fail(std::move(access.error()));
        HttpHeaders headers{{"content-type", "application/json"}, {"authorization", "Bearer " + access->access}};
        if (!access->project.empty()) headers.push_back({"x-goog-user-project", access->project});
        co_return headers;
    }
    co_return HttpHeaders{{"content-type", "application/json"}, {"x-goog-api-key", params.apiKey}};
}

Json gemini_image_part(const Json& attachment) {
    return {{"inline_data",
             {{"mime_type", json_member_or_null(attachment, "mediaType")}, {"data", json_member_or_null(attachment, "data")}}}};
}

Json gemini_schema(const Json& schema) {
    if (schema.is_array()) return Json::object();
    if (!schema.is_object()) return schema;
    Json out = Json::object();
    if (const Json* type = json_member(schema, "type"); type && is_truthy(*type)) {
        if (auto text = schema_type(*type)) out["type"] = std::move(*text);
    }
    if (const Json* v = json_member(schema, "description"); v && is_truthy(*v)) out["description"] = *v;
    if (const Json* v = json_member(schema, "enum"); v && is_truthy(*v)) out["enum"] = *v;
    if (const Json* v = json_member(schema, "items"); v && is_truthy(*v)) out["items"] = gemini_schema(*v);
    if (const Json* v = json_member(schema, "properties"); v && is_truthy(*v)) {
        Json properties = Json::object();
        if (v->is_object())
            for (const auto& [name, sub] : v->items()) properties[name] = gemini_schema(sub);
        out["properties"] = std::move(properties);
    }
    if (const Json* v = json_member(schema, "required"); v && v->is_array() && !v->empty()) out["required"] = *v;
    return out;
}

Json gemini_body(const ProviderParams& params, const Json& messages, const Json& tools, std::string_view system,
                 bool fallback) {
    Json body{{"contents", gemini_contents(messages, fallback)}, {"generationConfig", generation_config(params)}};
    if (!system.empty()) body["systemInstruction"] = {{"parts", Json::array({{{"text", std::string(system)}}})}};
    if (tools.is_array() && !tools.empty()) {
        Json declarations = Json::array();
        for (const Json& def : tools) declarations.push_back(function_declaration(def));
        body["tools"] = Json::array({{{"functionDeclarations", std::move(declarations)}}});
    }
    return body;
}

RequestBuilderFn gemini_request(const ProviderContext& ctx, std::string url, HttpHeaders headers, std::string body) {
    return post_json_request(ctx.client(), std::move(url), std::move(headers), std::move(body));
}

void gemini_parse_parts(const Json& parts, GeminiReply& reply, const DeltaSink& text_sink,
                        const DeltaSink& thinking_sink) {
    if (!parts.is_array()) return;
    for (const Json& part : parts) {
        if (!part.is_object()) continue;
        if (const Json* fn = json_member(part, "functionCall"); fn && is_truthy(*fn)) {
            // Gemini gives its calls no ids; the tool results find their call by this one.
            ToolCall call;
            call.id = "fc_" + random_id(8);
            call.name = json_str_field(*fn, "name");
            const Json* args = json_member(*fn, "args");
            call.args = args && is_truthy(*args) ? *args : Json::object();
            if (const Json* sig = json_member(part, "thoughtSignature"); sig && sig->is_string() && is_truthy(*sig))
                call.thought_signature = sig->get<std::string>();
            reply.calls.push_back(std::move(call));
            continue;
        }
        if (const Json* thought = json_member(part, "thought"); thought && thought->is_boolean() && thought->get<bool>()) {
            send_to(thinking_sink, json_str_field(part, "text"));
            continue;
        }
        const std::string text = json_str_field(part, "text");
        if (!text.empty()) {
            reply.text += text;
            send_to(text_sink, text);
        }
        if (!reply.signature && truthy_member(part, "thoughtSignature")) {
            if (const Json* sig = json_member(part, "thoughtSignature"); sig->is_string())
                reply.signature = sig->get<std::string>();
        }
    }
}

ModelReply gemini_parse(GeminiReply reply) {
    Json calls = tool_calls_json(reply.calls);
    for (size_t i = 0; i < calls.size(); ++i)
        if (const auto& sig = reply.calls[i].thought_signature) calls[i]["thoughtSignature"] = *sig;
    ModelReply out;
    out.message = Json{{"role", "assistant"}, {"text", reply.text}, {"toolCalls", std::move(calls)}};
    if (reply.signature) out.message["thoughtSignature"] = *reply.signature;
    out.text = std::move(reply.text);
    out.tool_calls = std::move(reply.calls);
    return out;
}

const Json& gemini_first_parts(const Json& body) {
    const Json& candidate = first_candidate(body);
    const Json* content = json_member(candidate, "content");
    return content ? list_member(*content, "parts") : empty_array();
}

std::optional<std::string> gemini_refusal(const Json& body) {
    const Json& candidates = list_member(body, "candidates");
    if (candidates.empty()) {
        const Json* feedback = json_member(body, "promptFeedback");
        return refusal_sentence(feedback ? reason_text(*feedback, "blockReason") : std::string(), {});
    }
    if (!gemini_first_parts(body).empty()) return std::nullopt;
    return refusal_sentence({}, reason_text(candidates[0], "finishReason"));
}

SseStep gemini_stream_event(GeminiStreamState& state, const Json& payload) {
    if (const Json* error = json_member(payload, "error"); error && is_truthy(*error))
        return SseStep::halt(stream_error_message(kGeminiLabel, *error));
    if (const Json* feedback = json_member(payload, "promptFeedback")) {
        if (std::string reason = reason_text(*feedback, "blockReason"); !reason.empty())
            state.block_reason = std::move(reason);
    }
    const Json& candidate = first_candidate(payload);
    if (std::string reason = reason_text(candidate, "finishReason"); !reason.empty())
        state.finish_reason = std::move(reason);
    const Json& parts = gemini_first_parts(payload);
    if (parts.empty()) return SseStep::next();
    state.saw_parts = true;

    // The caps are checked before anything of the event is shown.
    const StreamLimits& limits = state.limits;
    size_t answer = 0, thinking = 0, calls = 0;
    for (const Json& part : parts) {
        if (!part.is_object()) continue;
        if (truthy_member(part, "functionCall")) {
            ++calls;
            continue;
        }
        const size_t bytes = json_str_field(part, "text").size();
        const Json* thought = json_member(part, "thought");
        if (thought && thought->is_boolean() && thought->get<bool>()) thinking += bytes;
        else answer += bytes;
    }
    if (!fits(state.reply.text.size(), answer, limits.answer_bytes))
        return past_cap("The answer", kGeminiLabel, limits.answer_bytes);
    if (!fits(state.thinking_bytes, thinking, limits.thinking_bytes))
        return past_cap("The reasoning", kGeminiLabel, limits.thinking_bytes);
    if (!fits(state.reply.calls.size(), calls, limits.parts)) return too_many_parts(kGeminiLabel, limits.parts);
    state.thinking_bytes += thinking;
    gemini_parse_parts(parts, state.reply, state.text_sink, state.thinking_sink);
    return SseStep::next();
}

SseEventHandler gemini_stream_handler(GeminiStreamState& state) {
    return [&state](const Json& payload) { return gemini_stream_event(state, payload); };
}

std::optional<std::string> gemini_stream_refusal(const GeminiStreamState& state) {
    if (state.saw_parts) return std::nullopt;
    return refusal_sentence(state.block_reason, state.finish_reason);
}

Task<ProviderResult<ModelReply>> gemini_call(const ProviderContext& ctx, const ProviderParams& params,
                                             const Json& messages, const Json& tools, std::string_view system,
                                             bool fallback, StopSignal& stop) {
    auto response = co_await send(ctx, params, gemini_model_url(ctx, params.model, "generateContent"),
                                  gemini_body(params, messages, tools, system, fallback), stop);
    if (!response) co_return tl::unexpected(std::move(response.error()));
    auto body = co_await read_json_reply(*response, ctx.timings().body_limit_ms, kGeminiLabel, stop);
    if (!body) co_return tl::unexpected(std::move(body.error()));
    if (auto refusal = gemini_refusal(*body)) co_return provider_fail(std::move(*refusal));
    GeminiReply reply;
    gemini_parse_parts(gemini_first_parts(*body), reply);
    co_return gemini_parse(std::move(reply));
}

Task<ProviderResult<ModelReply>> gemini_stream(const ProviderContext& ctx, const ProviderParams& params,
                                               const Json& messages, const Json& tools, std::string_view system,
                                               bool fallback, DeltaSink text_sink, DeltaSink thinking_sink,
                                               StopSignal& stop) {
    const std::string url = gemini_model_url(ctx, params.model, "streamGenerateContent") + "?alt=sse";
    auto response = co_await send(ctx, params, url, gemini_body(params, messages, tools, system, fallback), stop);
    if (!response) co_return tl::unexpected(std::move(response.error()));
    co_return co_await read_stream(std::move(*response), std::move(text_sink), std::move(thinking_sink),
                                   ctx.timings(), stop);
}

}  // namespace velmora
