#include "providers/openai_compat.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "providers/keys.hpp"
#include "providers/sse_texts.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr std::string_view kProjectPage = "https://aivelmora.com";

constexpr std::array<std::string_view, 12> kLocalTools = {
    "launch_app",         "run_command",  "list_directory", "read_disk_file", "write_disk_file", "screenshot_desktop",
    "list_windows",       "focus_window", "navigate",       "read_page",      "click",           "fill"};

const Json& as_list(const Json& value) { return value.is_array() ? value : empty_array(); }

std::string text_of(const Json& message) { return json_string_member(message, "text").value_or(""); }

bool is_user(const Json& m) { return m.is_object() && json_string_member(m, "role") == "user"; }

std::string openai_effort(std::string_view effort) {
    if (effort == "minimal") return "none";
    if (effort == "low" || effort == "high") return std::string(effort);
    return "medium";
}

void append_converted(Json& out, const Json& message) {
    const std::string role = json_string_member(message, "role").value_or("");
    if (role == "assistant") {
        const std::string text = text_of(message);
        Json entry{{"role", "assistant"}, {"content", text.empty() ? Json() : Json(text)}};
        const Json& calls = list_member(message, "toolCalls");
        if (!calls.empty()) {
            Json list = Json::array();
            for (const Json& call : calls) {
                const Json* args = json_member(call, "args");
                list.push_back({{"id", json_member_or_null(call, "id")},
                                {"type", "function"},
                                {"function",
                                 {{"name", json_string_member(call, "name").value_or("")},
                                  {"arguments", args && is_truthy(*args) ? dump_json(*args) : std::string("{}")}}}});
            }
            entry["tool_calls"] = std::move(list);
        }
        out.push_back(std::move(entry));
    } else if (role == "user") {
        const Json& images = list_member(message, "images");
        if (images.empty()) {
            out.push_back({{"role", "user"}, {"content", text_of(message)}});
        } else {
            Json parts = Json::array({{{"type", "text"}, {"text", text_of(message)}}});
            for (const Json& image : images) parts.push_back(openai_image_part(image));
            out.push_back({{"role", "user"}, {"content", std::move(parts)}});
        }
    } else if (role == "tool") {
        const Json& results = list_member(message, "results");
        Json images = Json::array();
        for (const Json& result : results) {
            out.push_back({{"role", "tool"},
                           {"tool_call_id", json_member_or_null(result, "id")},
                           {"content", tool_content_text(json_member(result, "content"))}});
            if (const Json* image = json_member(result, "image"); image && is_truthy(*image))
                images.push_back(openai_image_part(*image));
        }
        if (!images.empty()) {
            Json parts = Json::array({{{"type", "text"}, {"text", "(Screenshot from the tool call above)"}}});
            for (auto& part : images) parts.push_back(std::move(part));
            out.push_back({{"role", "user"}, {"content", std::move(parts)}});
        }
    }
}

Json with_stream_members(Json body, std::string_view provider) {
    body["stream"] = true;
    if (provider != "custom") body["stream_options"] = {{"include_usage", true}};
    return body;
}

struct Prepared {
    RequestBuilderFn builder;
    std::string label;
};

Task<ProviderResult<Prepared>> prepare(const ProviderContext& ctx, const ProviderParams& params, Json body) {
    auto headers = co_await openai_compat_headers(ctx, params);
    if (!headers) co_return provider_fail(std::move(headers.error()));
    Prepared p;
    p.builder = post_json_request(ctx.client(), chat_completions_url(ctx, params), std::move(*headers), dump_json(body));
    p.label = provider_phrase(params.provider);
    co_return p;
}

Task<ProviderResult<ModelReply>> read_stream(HttpResponse response, DeltaSink text_sink, std::string label,
                                             const ProviderTimings& timings, StopSignal& stop) {
    OpenAiStreamState state;
    state.text_sink = std::move(text_sink);
    state.label = label;
    state.limits = timings.stream;
    const SseTextHandler handler = openai_stream_text_handler(state);
    auto read = co_await read_provider_stream(std::move(response), handler, stop, timings.idle_limit_ms, label,
                                              timings.stream);
    if (!read) co_return tl::unexpected(std::move(read.error()));
    co_return openai_stream_reply(state);
}

}  // namespace

std::string tool_content_text(const Json* content) {
    if (!content || content->is_null()) return {};
    if (content->is_string()) return content->get<std::string>();
    if (content->is_boolean()) return content->get<bool>() ? "true" : "false";
    return dump_json(*content);
}

bool is_reasoning_model(std::string_view model) {
    const std::string id = ascii_lower(model);
    if (id.find("chat-latest") != std::string::npos) return false;
    if (id.rfind("gpt-5", 0) == 0) return true;
    return id.size() >= 2 && id[0] == 'o' && is_ascii_digit(id[1]);
}

bool local_tool_allowed(bool local, const Json& definition) {
    if (!local) return true;
    const std::string name = json_string_member(definition, "name").value_or("");
    return std::find(kLocalTools.begin(), kLocalTools.end(), name) != kLocalTools.end();
}

Json openai_image_part(const Json& attachment) {
    const std::string media = json_string_member(attachment, "mediaType").value_or("");
    const std::string data = json_string_member(attachment, "data").value_or("");
    return {{"type", "image_url"}, {"image_url", {{"url", "data:" + media + ";base64," + data}}}};
}

Json merge_user_turns(const Json& messages) {
    Json out = Json::array();
    for (const Json& m : as_list(messages)) {
        if (is_user(m) && !out.empty() && is_user(out.back())) {
            Json& last = out.back();
            const std::string a = text_of(last), b = text_of(m);
            std::string text;
            if (!a.empty() && !b.empty()) text = a + "\n\n" + b;
            else text = a.empty() ? b : a;
            Json images = Json::array();
            for (const Json& i : list_member(last, "images")) images.push_back(i);
            for (const Json& i : list_member(m, "images")) images.push_back(i);
            last["text"] = std::move(text);
            last["images"] = std::move(images);
        } else {
            out.push_back(m);
        }
    }
    return out;
}

Task<Result<HttpHeaders>> openai_compat_headers(const ProviderContext& ctx, const ProviderParams& params) {
    if (params.isCloud) {
        auto token = co_await ctx.cloud_access_token();
        if (!token) co_return fail(std::move(token.error()));
        co_return HttpHeaders{{"content-type", "application/json"}, {"authorization", "Bearer " + *token}};
    }
    HttpHeaders headers{{"content-type", "application/json"}};
    if (!params.apiKey.empty()) headers.push_back({"authorization", "Bearer " + params.apiKey});
    if (ascii_lower(params.baseUrl).find(kOpenRouterHost) != std::string::npos) {
        headers.push_back({"HTTP-Referer", std::string(kProjectPage)});
        headers.push_back({"X-OpenRouter-Title", "AI Velmora"});
    }
    co_return headers;
}

std::string chat_completions_url(const ProviderContext& ctx, const ProviderParams& params) {
    // The cloud's token goes only to the cloud that issued it.
    if (params.provider == "cloud")
        if (auto base = ctx.cloud_token_base()) return *base + "/v1/chat/completions";
    if (params.provider == "custom" || params.provider == "cloud" || params.provider == "local")
        return params.baseUrl + "/chat/completions";
    return ctx.endpoints().openai_chat_completions;
}

Json openai_compat_body(const ProviderParams& params, const Json& messages, const Json& tools,
                        std::string_view system) {
    Json converted = Json::array();
    if (!system.empty()) converted.push_back({{"role", "system"}, {"content", std::string(system)}});
    for (const Json& m : merge_user_turns(messages)) append_converted(converted, m);

    Json body{{"model", params.model}, {"messages", std::move(converted)}};
    const std::string& key = params.provider;
    const int64_t limit = params.maxTokens;
    if (key == "cloud") {
        body["max_tokens"] = limit;
    } else if (key == "custom" || key == "local") {
        body["max_tokens"] = key == "local" ? std::min<int64_t>(limit, 1024) : limit;
        if (params.temperature) body["temperature"] = float_value(*params.temperature);
        if (params.topP) body["top_p"] = float_value(*params.topP);
    } else {
        body["max_completion_tokens"] = limit;
        if (is_reasoning_model(params.model)) {
            body["reasoning_effort"] = openai_effort(params.reasoningEffort);
        } else {
            if (params.temperature) body["temperature"] = float_value(*params.temperature);
            if (params.topP) body["top_p"] = float_value(*params.topP);
        }
    }

    Json offered = Json::array();
    for (const Json& def : as_list(tools)) {
        if (!local_tool_allowed(key == "local", def)) continue;
        offered.push_back({{"type", "function"},
                           {"function",
                            {{"name", json_member_or_null(def, "name")},
                             {"description", json_member_or_null(def, "description")},
                             {"parameters", json_member_or_null(def, "parameters")}}}});
    }
    if (!offered.empty()) {
        body["tools"] = std::move(offered);
        body["tool_choice"] = "auto";
    }
    return body;
}

RequestBuilderFn post_json_request(std::shared_ptr<HttpClient> client, std::string url, HttpHeaders headers,
                                   std::string body) {
    return [client = std::move(client), url = std::move(url), headers = std::move(headers), body = std::move(body)] {
        HttpRequest r;
        r.method = "POST";
        r.url = url;
        r.headers = headers;
        r.body = body;
        r.proxy = std::string();  // a provider never inherits a proxy from the environment
        return OutgoingRequest{client, std::move(r)};
    };
}

ModelReply openai_compat_parse(const Json& body) {
    std::string text;
    std::vector<ToolCall> calls;
    const Json& choices = list_member(body, "choices");
    const Json* message = choices.empty() ? nullptr : json_member(choices[0], "message");
    if (message) {
        text = json_string_member(*message, "content").value_or("");
        for (const Json& item : list_member(*message, "tool_calls")) {
            ToolCall call;
            call.id = json_string_member(item, "id").value_or("");
            const Json* fn = json_member(item, "function");
            if (fn) call.name = json_string_member(*fn, "name").value_or("");
            const Json* args = fn ? json_member(*fn, "arguments") : nullptr;
            if (!args || args->is_null()) {
                call.args = Json::object();
            } else if (args->is_string()) {
                ToolArgs read = read_tool_args(args->get_ref<const std::string&>());
                call.args = std::move(read.args);
                call.args_error = std::move(read.error);
            } else {
                call.args = *args;
            }
            calls.push_back(std::move(call));
        }
    }
    ModelReply reply = assistant_reply(std::move(text), std::move(calls));
    if (const Json* usage = json_member(body, "usage"); usage && is_truthy(*usage)) reply.usage = *usage;
    if (auto model = json_string_member(body, "model"); model && !model->empty()) reply.model = *model;
    return reply;
}

Task<ProviderResult<ModelReply>> openai_compat_call(const ProviderContext& ctx, const ProviderParams& params,
                                                    const Json& messages, const Json& tools, std::string_view system,
                                                    StopSignal& stop) {
    auto prepared = co_await prepare(ctx, params, openai_compat_body(params, messages, tools, system));
    if (!prepared) co_return tl::unexpected(std::move(prepared.error()));
    auto response = co_await send_for_reply(ctx, prepared->builder, prepared->label, stop);
    if (!response) co_return tl::unexpected(std::move(response.error()));
    auto body = co_await read_json_reply(*response, ctx.timings().body_limit_ms, prepared->label, stop);
    if (!body) co_return tl::unexpected(std::move(body.error()));
    co_return openai_compat_parse(*body);
}

Task<ProviderResult<ModelReply>> openai_compat_stream(const ProviderContext& ctx, const ProviderParams& params,
                                                      const Json& messages, const Json& tools,
                                                      std::string_view system, DeltaSink text_sink,
                                                      StopSignal& stop) {
    Json body = with_stream_members(openai_compat_body(params, messages, tools, system), params.provider);
    auto prepared = co_await prepare(ctx, params, std::move(body));
    if (!prepared) co_return tl::unexpected(std::move(prepared.error()));
    auto response = co_await send_for_reply(ctx, prepared->builder, prepared->label, stop);
    if (!response) co_return tl::unexpected(std::move(response.error()));
    co_return co_await read_stream(std::move(*response), std::move(text_sink), prepared->label, ctx.timings(), stop);
}

}  // namespace velmora
