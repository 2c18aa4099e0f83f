#include "providers/codex.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "providers/chatgpt_sign_in.hpp"
#include "providers/openai_compat.hpp"
#include "shell/ipc/commands.hpp"
#include "util/js_string.hpp"
#include "util/random_id.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

// The client version the model list is asked for.
constexpr std::string_view kModelListQuery = "?client_version=1.3.0";
constexpr uint64_t kModelListAttemptMs = 30000;
constexpr uint32_t kModelListRetries = 2;

const Json& as_list(const Json& value) { return value.is_array() ? value : empty_array(); }

std::string codex_effort(std::string_view effort) {
    if (effort == "minimal" || effort == "low" || effort == "high") return std::string(effort);
    return "medium";
}

// A value as the text the pending calls are keyed by; a missing one reads "undefined".
std::string key_text(const Json* value) {
    if (!value || value->is_null()) return "undefined";
    if (value->is_string()) return value->get<std::string>();
    if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
    if (value->is_number()) return number_to_text(value_to_number(*value));
    return dump_json(*value);
}

std::string string_or_empty(const Json& object, std::string_view key) {
    return json_string_member(object, key).value_or("");
}

std::string item_key(const Json& event, const Json& item) {
    if (auto id = json_string_member(item, "id"); id && !id->empty()) return *id;
    return key_text(json_member(event, "output_index"));
}

CodexPendingCall* find_call(CodexStreamState& state, const std::string& key) {
    auto it = std::find_if(state.calls.begin(), state.calls.end(), [&](const auto& c) { return c.key == key; });
    return it == state.calls.end() ? nullptr : &*it;
}

std::string call_id_of(const Json& item) {
    if (auto id = json_string_member(item, "call_id"); id && !id->empty()) return *id;
    return string_or_empty(item, "id");
}

bool is_function_call(const Json* item) { return item && json_str_field(*item, "type") == "function_call"; }

std::string arguments_text(const Json* args) {
    if (!args || args->is_null()) return "{}";
    return dump_json(*args);
}

void append_user(Json& out, const Json& message) {
    Json content = Json::array({{{"type", "input_text"}, {"text", string_or_empty(message, "text")}}});
    for (const Json& image : list_member(message, "images")) content.push_back(codex_image_part(image));
    out.push_back({{"type", "message"}, {"role", "user"}, {"content", std::move(content)}});
}

void append_assistant(Json& out, const Json& message) {
    const std::string text = string_or_empty(message, "text");
    if (!text.empty())
        out.push_back({{"type", "message"},
                       {"role", "assistant"},
                       {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}});
    for (const Json& call : list_member(message, "toolCalls"))
        out.push_back({{"type", "function_call"},
                       {"call_id", json_member_or_null(call, "id")},
                       {"name", string_or_empty(call, "name")},
                       {"arguments", arguments_text(json_member(call, "args"))}});
}

void append_tool_results(Json& out, const Json& message) {
    Json images = Json::array();
    for (const Json& result : list_member(message, "results")) {
        out.push_back({{"type", "function_call_output"},
                       {"call_id", json_member_or_null(result, "id")},
                       {"output", tool_content_text(json_member(result, "content"))}});
        if (const Json* image = json_member(result, "image"); image && !image->is_null())
            images.push_back(codex_image_part(*image));
    }
    if (images.empty()) return;
    Json content = Json::array({{{"type", "input_text"}, {"text", "(Screenshot from the tool call above)"}}});
    for (Json& part : images) content.push_back(std::move(part));
    out.push_back({{"type", "message"}, {"role", "user"}, {"content", std::move(content)}});
}

// The pending call of this key, or a new one with the item's call id; none when the stream holds
// as many calls as it may already.
CodexPendingCall* call_of_item(CodexStreamState& state, const std::string& key, const Json& item) {
    if (CodexPendingCall* call = find_call(state, key)) return call;
    if (state.calls.size() >= state.limits.parts) return nullptr;
    CodexPendingCall& call = state.calls.emplace_back();
    call.key = key;
    call.call_id = call_id_of(item);
    return &call;
}

SseStep on_added(CodexStreamState& state, const Json& event) {
    const Json* item = json_member(event, "item");
    if (!is_function_call(item)) return SseStep::next();
    CodexPendingCall* call = call_of_item(state, item_key(event, *item), *item);
    if (!call) return too_many_parts(kCodexLabel, state.limits.parts);
    call->call_id = call_id_of(*item);
    call->name = string_or_empty(*item, "name");
    call->arguments = string_or_empty(*item, "arguments");
    return SseStep::next();
}

SseStep on_arguments_delta(CodexStreamState& state, const Json& event) {
    CodexPendingCall* call = find_call(state, key_text(json_member(event, "item_id")));
    if (!call) return SseStep::next();
    const std::string delta = string_or_empty(event, "delta");
    if (!fits(call->arguments.size(), delta.size(), state.limits.tool_args_bytes))
        return past_cap("The arguments of a tool call", kCodexLabel, state.limits.tool_args_bytes);
    call->arguments += delta;
    return SseStep::next();
}

SseStep on_done(CodexStreamState& state, const Json& event) {
    const Json* item = json_member(event, "item");
    if (!is_function_call(item)) return SseStep::next();
    CodexPendingCall* call = call_of_item(state, item_key(event, *item), *item);
    if (!call) return too_many_parts(kCodexLabel, state.limits.parts);
    if (auto v = json_string_member(*item, "call_id"); v && !v->empty()) call->call_id = *v;
    if (auto v = json_string_member(*item, "name"); v && !v->empty()) call->name = *v;
    if (auto v = json_string_member(*item, "arguments"); v && !v->empty()) call->arguments = *v;
    return SseStep::next();
}

std::string error_detail(const Json& event) {
    const Json* error = json_member(event, "error");
    if (error) {
        if (auto m = json_string_member(*error, "message"); m && !m->empty()) return *m;
    }
    if (auto m = json_string_member(event, "message"); m && !m->empty()) return *m;
    return "stream error";
}

std::string failure_detail(const Json& event) {
    if (const Json* response = json_member(event, "response")) {
        if (const Json* error = json_member(*response, "error")) {
            if (auto m = json_string_member(*error, "message"); m && !m->empty()) return *m;
        }
    }
    return "request failed";
}

Task<Result<Json>> read_model_list(const ProviderContext& ctx, StopSignal& never) {
    auto access = co_await chatgpt_auth(ctx, never);
    if (!access) co_return fail(std::move(access.error()));
    HttpHeaders headers{{"authorization", "Bearer " + access->access},
                        {"openai-beta", "responses=experimental"},
                        {"originator", "codex_cli_rs"},
                        {"accept", "application/json"}};
    if (!access->account_id.empty()) headers.push_back({"chatgpt-account-id", access->account_id});
    const RequestBuilderFn builder = [client = ctx.client(), url = codex_models_url(ctx), headers] {
        HttpRequest r;
        r.method = "GET";
        r.url = url;
        r.headers = headers;
        r.proxy = std::string();
        return OutgoingRequest{client, std::move(r)};
    };
    const auto& t = ctx.timings();
    auto response = co_await send_with_retry(builder, kModelListAttemptMs, kCodexLabel, kModelListRetries, never,
                                             t.retry);
    if (!response) co_return fail(failure_text(response.error()));
    if (response->status() < 200 || response->status() > 299)
        co_return fail(co_await provider_error_message(std::move(*response), never, t.body_limit_ms));
    auto body = co_await read_body_within(*response, t.body_limit_ms, kCodexLabel, never);
    if (!body) co_return fail(failure_text(body.error()));
    auto parsed = parse_json(*body);
    if (!parsed) co_return fail(fmt::format("Could not read the ChatGPT model list: {}", parsed.error()));
    Json list = Json::array();
    for (const Json& model : list_member(*parsed, "models"))
        if (Json entry = codex_model_entry(model); !entry.is_null()) list.push_back(std::move(entry));
    co_return list;
}

Task<Result<Json>> codex_models_command(const ProviderContext* ctx, std::shared_ptr<CommandCall>) {
    co_return co_await codex_models(*ctx);
}

}  // namespace

HttpHeaders codex_headers(std::string_view access, std::string_view account_id, std::string_view session_id) {
    HttpHeaders headers{{"content-type", "application/json"},
                        {"authorization", fmt::format("Bearer {}", access)},
                        {"openai-beta", "responses=experimental"},
                        {"originator", "codex_cli_rs"},
                        {"session_id", std::string(session_id)},
                        {"accept", "text/event-stream"}};
    if (!account_id.empty()) headers.push_back({"chatgpt-account-id", std::string(account_id)});
    return headers;
}

std::string codex_responses_url(const ProviderContext& ctx) {
    return ctx.endpoints().chatgpt_backend + "/backend-api/codex/responses";
}

std::string codex_models_url(const ProviderContext& ctx) {
    return ctx.endpoints().chatgpt_backend + "/backend-api/codex/models" + std::string(kModelListQuery);
}

Json codex_image_part(const Json& attachment) {
    return {{"type", "input_image"},
            {"image_url", fmt::format("data:{};base64,{}", string_or_empty(attachment, "mediaType"),
                                      string_or_empty(attachment, "data"))}};
}

Json codex_input_items(const Json& messages) {
    Json out = Json::array();
    for (const Json& message : merge_user_turns(messages)) {
        const std::string role = string_or_empty(message, "role");
        if (role == "user") append_user(out, message);
        else if (role == "assistant") append_assistant(out, message);
        else if (role == "tool") append_tool_results(out, message);
    }
    return out;
}

Json codex_body(const ProviderParams& params, const Json& messages, const Json& tools, std::string_view system) {
    Json body = Json::object();
    body["model"] = params.model.empty() ? std::string(kDefaultCodexModel) : params.model;
    body["instructions"] = std::string(system);
    body["input"] = codex_input_items(messages);
    body["store"] = false;
    body["stream"] = true;
    body["include"] = Json::array({"reasoning.encrypted_content"});
    body["reasoning"] = {{"effort", codex_effort(params.reasoningEffort)}, {"summary", "auto"}};
    Json offered = Json::array();
    for (const Json& def : as_list(tools))
        offered.push_back({{"type", "function"},
                           {"name", json_member_or_null(def, "name")},
                           {"description", json_member_or_null(def, "description")},
                           {"parameters", json_member_or_null(def, "parameters")},
                           {"strict", false}});
    if (!offered.empty()) {
        body["tools"] = std::move(offered);
        body["tool_choice"] = "auto";
        body["parallel_tool_calls"] = true;
    }
    return body;
}

RequestBuilderFn codex_request(const ProviderContext& ctx, HttpHeaders headers, std::string body) {
    return post_json_request(ctx.client(), codex_responses_url(ctx), std::move(headers), std::move(body));
}

SseStep codex_event(CodexStreamState& state, const Json& event) {
    const std::string type = json_str_field(event, "type");
    if (type == "response.output_text.delta") {
        const std::string delta = json_str_field(event, "delta");
        if (delta.empty()) return SseStep::next();
        if (!fits(state.text.size(), delta.size(), state.limits.answer_bytes))
            return past_cap("The answer", kCodexLabel, state.limits.answer_bytes);
        state.text += delta;
        send_to(state.text_sink, delta);
    } else if (type == "response.reasoning_summary_text.delta" || type == "response.reasoning_text.delta") {
        const std::string delta = json_str_field(event, "delta");
        if (!delta.empty()) send_to(state.reasoning_sink, delta);
    } else if (type == "response.output_item.added") {
        return on_added(state, event);
    } else if (type == "response.function_call_arguments.delta") {
        return on_arguments_delta(state, event);
    } else if (type == "response.output_item.done") {
        return on_done(state, event);
    } else if (type == "error") {
        return SseStep::halt(fmt::format("Codex: {}", error_detail(event)));
    } else if (type == "response.failed") {
        return SseStep::halt(fmt::format("Codex: {}", failure_detail(event)));
    }
    return SseStep::next();
}

SseEventHandler codex_stream_handler(CodexStreamState& state) {
    return [&state](const Json& event) { return codex_event(state, event); };
}

std::vector<ToolCall> codex_tool_call(const std::vector<CodexPendingCall>& calls) {
    std::vector<ToolCall> out;
    for (const CodexPendingCall& pending : calls) {
        if (pending.name.empty()) continue;
        ToolCall call;
        call.id = pending.call_id.empty() ? "call_" + random_id(8) : pending.call_id;
        call.name = pending.name;
        // Text that does not read as JSON was cut off: the call carries the sentence for the
        // model instead of being run with empty arguments.
        ToolArgs args = read_tool_args(pending.arguments);
        call.args = std::move(args.args);
        call.args_error = std::move(args.error);
        out.push_back(std::move(call));
    }
    return out;
}

Task<ProviderResult<ModelReply>> codex_send(const ProviderContext& ctx, const ProviderParams& params,
                                            const Json& messages, const Json& tools, std::string_view system,
                                            DeltaSink text_sink, DeltaSink reasoning_sink, StopSignal& stop) {
    auto access = co_await chatgpt_auth(ctx, stop);
    if (stop.fired()) co_return provider_stopped();
    if (!access) co_return provider_fail(std::move(access.error()));
    // One session id for the call, shared by all its attempts.
    HttpHeaders headers = codex_headers(access->access, access->account_id, new_uuid());
    const RequestBuilderFn builder =
        codex_request(ctx, std::move(headers), dump_json(codex_body(params, messages, tools, system)));
    auto response = co_await send_for_reply(ctx, builder, kCodexLabel, stop);
    if (!response) co_return tl::unexpected(std::move(response.error()));

    CodexStreamState state;
    state.text_sink = std::move(text_sink);
    state.reasoning_sink = std::move(reasoning_sink);
    state.limits = ctx.timings().stream;
    const SseEventHandler handler = codex_stream_handler(state);
    auto read = co_await read_provider_stream(std::move(*response), handler, stop, ctx.timings().idle_limit_ms,
                                              kCodexLabel, ctx.timings().stream);
    if (!read) co_return tl::unexpected(std::move(read.error()));
    co_return assistant_reply(std::move(state.text), codex_tool_call(state.calls));
}

Json codex_model_entry(const Json& model) {
    const std::string slug = json_str_field(model, "slug");
    if (slug.empty()) return Json();
    if (const Json* visibility = json_member(model, "visibility"); visibility && visibility->is_string()) {
        if (visibility->get<std::string>() != "list") return Json();
    }
    return {{"id", slug}, {"label", json_str_field(model, "display_name")}};
}

Task<Result<Json>> codex_models(const ProviderContext& ctx) {
    // The list is asked for by the settings page; nothing stops it but its own limits.
    StopSignal never(co_await asio::this_coro::executor);
    co_return co_await read_model_list(ctx, never);
}

void add_codex_commands(CommandTable& t, const ProviderContext& providers) {
    t.add_async("codex_models", {}, [providers = &providers](std::shared_ptr<CommandCall> call) {
        return codex_models_command(providers, std::move(call));
    });
}

}  // namespace velmora
