#include "providers/call_model.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "providers/anthropic.hpp"
#include "providers/codex.hpp"
#include "providers/gemini.hpp"
#include "providers/openai_compat.hpp"
#include "settings/settings.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

// The example shown when a custom endpoint has no base URL.
constexpr std::string_view kExampleRouterBase = "https://openrouter.ai/api/v1";

bool is_name_char(char c) { return is_ascii_alnum(c) || c == '_'; }

// "[called name(...)]" or "[result of name]…".
bool is_tool_echo(std::string_view line) {
    constexpr std::string_view called = "[called ", result = "[result of ";
    if (line.substr(0, called.size()) == called) {
        size_t i = called.size();
        const size_t start = i;
        while (i < line.size() && is_name_char(line[i])) ++i;
        if (i == start || i >= line.size() || line[i] != '(') return false;
        // At least two more characters after "(", the line ending in ")]".
        return line.size() - (i + 1) >= 2 && line.substr(line.size() - 2) == ")]";
    }
    if (line.substr(0, result.size()) == result) {
        size_t i = result.size();
        const size_t start = i;
        while (i < line.size() && is_name_char(line[i])) ++i;
        return i > start && i < line.size() && line[i] == ']';
    }
    return false;
}

bool only_tool_echoes(std::string_view text) {
    bool any = false;
    size_t i = 0;
    while (i <= text.size()) {
        size_t eol = text.find('\n', i);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(i, eol - i);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_unicode(line);
        if (!line.empty()) {
            if (!is_tool_echo(line)) return false;
            any = true;
        }
        i = eol + 1;
    }
    return any;
}

// OpenAI through the user's ChatGPT account rather than an API key.
bool is_chatgpt_account(const std::string& key, const ProviderParams& params) {
    return key == "openai" && params.openaiAuth == "chatgpt";
}

bool is_openai_family(const std::string& key) {
    return key == "cloud" || key == "local" || key == "custom" || key == "openai";
}

Task<ProviderResult<ModelReply>> call_family(const ProviderContext& ctx, const std::string& key,
                                             const ProviderParams& params, bool fallback, const Json& cleaned,
                                             const Json& tools, const std::string& system, StopSignal& stop) {
    // Always streamed; nothing of it is shown here.
    if (is_chatgpt_account(key, params))
        return codex_send(ctx, params, cleaned, tools, system, ignore_delta, ignore_delta, stop);
    if (is_openai_family(key)) return openai_compat_call(ctx, params, cleaned, tools, system, stop);
    if (key == "gemini") return gemini_call(ctx, params, cleaned, tools, system, fallback, stop);
    return anthropic_call(ctx, params, cleaned, tools, system, stop);
}

Task<ProviderResult<ModelReply>> stream_family(const ProviderContext& ctx, const std::string& key,
                                               const ProviderParams& params, bool fallback, const Json& cleaned,
                                               const Json& tools, const std::string& system, const DeltaSink& answer,
                                               const DeltaSink& thinking, StopSignal& stop) {
    if (is_chatgpt_account(key, params)) return codex_send(ctx, params, cleaned, tools, system, answer, thinking, stop);
    if (is_openai_family(key)) return openai_compat_stream(ctx, params, cleaned, tools, system, answer, stop);
    if (key == "gemini") return gemini_stream(ctx, params, cleaned, tools, system, fallback, answer, thinking, stop);
    return anthropic_stream(ctx, params, cleaned, tools, system, answer, thinking, stop);
}

// One call of one candidate model, with the params made for it; `fallback` when it is not the
// first candidate.
using CandidateCall = std::function<Task<ProviderResult<ModelReply>>(const ProviderParams& params, bool fallback)>;
// Whether a failed candidate may still give way to the next one.
using MayFallBack = std::function<bool()>;

// Walks the candidate models, falling back while the failure is one another model may not have
// and `may_fall_back` allows it. A reply from a later candidate names the model it came from,
// the one asked for and why that one failed.
Task<ProviderResult<ModelReply>> with_candidates(const ProviderContext& ctx, const Json& settings,
                                                 const std::string& key, const CandidateCall& call,
                                                 const MayFallBack& may_fall_back) {
    if (auto message = check_provider_ready(settings, key)) co_return provider_fail(std::move(*message));
    const std::vector<std::string> candidates = model_candidates(settings, key);
    if (candidates.empty()) co_return provider_fail("No model available.");
    const std::string& first = candidates.front();

    std::optional<ProviderFailure> previous;
    for (size_t k = 0; k < candidates.size(); ++k) {
        const std::string& model = candidates[k];
        // Made for this candidate only and released before the next.
        const ProviderParams params = provider_params(settings, key, model, ctx.client());
        auto outcome = co_await call(params, model != first);
        if (outcome) {
            if (model != first) {
                outcome->fallback_model = model;
                outcome->requested_model = first;
                outcome->fallback_error = previous ? failure_text(*previous) : std::string();
                outcome->fallback_kind = previous ? previous->kind : ProviderFailureKind::none;
            }
            co_return std::move(*outcome);
        }
        if (k + 1 < candidates.size() && may_fall_back() && is_fallback_error(outcome.error())) {
            previous = std::move(outcome.error());
            continue;
        }
        co_return tl::unexpected(std::move(outcome.error()));
    }
    co_return provider_fail("No model available.");
}

Task<ProviderResult<ModelReply>> call_model_with(const ModelRequest& request, StopSignal& stop) {
    const std::string key = resolve_provider(request.settings);
    const Json cleaned = clean_history(request.messages);
    const CandidateCall call = [&](const ProviderParams& params, bool fallback) {
        return call_family(request.providers, key, params, fallback, cleaned, request.tools, request.system, stop);
    };
    const MayFallBack always = [] { return true; };
    co_return co_await with_candidates(request.providers, request.settings, key, call, always);
}

}  // namespace

void ignore_delta(std::string_view) {}

std::optional<std::string> check_provider_ready(const Json& settings, const std::string& key) {
    if (key == "custom") {
        if (custom_base_url(settings).empty())
            return fmt::format(
                "No custom endpoint URL set. Open the extension settings and enter a base URL (e.g. {}).",
                kExampleRouterBase);
        if (default_model(settings, "custom").empty())
            return "No model set for the custom endpoint. Open the extension settings and enter a model id.";
        return std::nullopt;
    }
    if (key == "openai" && json_string_member(settings, "openaiAuth") == "chatgpt") return std::nullopt;
    if (key == "gemini" && json_string_member(settings, "geminiAuth") == "google") return std::nullopt;
    if (key == "cloud") return std::nullopt;
    if (key == "local") {
        if (local_base_url(settings).empty())
            return "The local model is not running. Open the Models panel and start it first.";
        return std::nullopt;
    }
    if (!provider_api_key(settings, key).empty()) return std::nullopt;
    return fmt::format("No API key set for {}. Open the extension settings and add your key.",
                       provider_display_name(key));
}

Json clean_history(const Json& messages) {
    Json out = Json::array();
    if (!messages.is_array()) return out;
    for (const Json& m : messages) {
        Json copy = m;
        if (m.is_object() && json_string_member(m, "role") == "assistant") {
            const Json* calls = json_member(m, "toolCalls");
            const bool no_calls = !calls || !calls->is_array() || calls->empty();
            if (no_calls && only_tool_echoes(json_string_member(m, "text").value_or(""))) copy["text"] = "";
        }
        out.push_back(std::move(copy));
    }
    return out;
}

std::string default_model(const Json& settings, const std::string& key) {
    if (const Json* models = json_member(settings, "models")) {
        if (auto configured = json_string_member(*models, key)) {
            const std::string_view trimmed = trim_unicode(*configured);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    // llama-server answers whatever name it is asked for, so the model the engine runs stands in
    // when the person named none.
    if (key == "local") {
        if (const Json* local = json_member(settings, "local"))
            return std::string(trim_unicode(json_string_member(*local, "modelId").value_or("")));
    }
    return builtin_default_model(key);
}

std::vector<std::string> model_candidates(const Json& settings, const std::string& key) {
    if (key == "openai" && json_string_member(settings, "openaiAuth") == "chatgpt") {
        std::string model;
        if (const Json* models = json_member(settings, "models"))
            model = std::string(trim_unicode(json_string_member(*models, "openai").value_or("")));
        return {model.empty() ? "gpt-5.1-codex" : model};
    }
    std::vector<std::string> out;
    const auto add = [&](const std::string& id) {
        if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    };
    add(default_model(settings, key));
    for (const auto& id : fallback_models(key)) add(id);
    return out;
}

bool is_fallback_error(const ProviderFailure& failure) {
    if (failure.stopped) return false;
    // A status sentence made where no kind was given (a sign-in's refresh, a test's own text)
    // counts by the status it starts with.
    if (failure_kind_or_status(failure.kind, failure.message) == ProviderFailureKind::server) return true;
    // What another model may not have shows only in the words: an overload or a daily quota told
    // in a 429 or in a 2xx stream's error event, a model unavailable to the key, a lost signature.
    const std::string lower = ascii_lower(failure.message);
    for (const char* word : {"overloaded", "high demand", "temporarily", "unavailable", "daily/free-tier quota",
                             "thought_signature", "thoughtsignature"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

Task<ProviderResult<ModelReply>> stream_model(const StreamRequest& request) {
    const std::string key = resolve_provider(request.settings);
    const Json cleaned = clean_history(request.messages);
    // Set by any candidate's first answer piece: once the user has seen text, a failure is the
    // step's, not a reason to start over with another model.
    auto answer_seen = std::make_shared<std::atomic<bool>>(false);
    const DeltaSink answer = forward_delta(*answer_seen, request.answer);
    const DeltaSink thinking = request.thinking ? request.thinking : DeltaSink(ignore_delta);
    const CandidateCall call = [&](const ProviderParams& params, bool fallback) {
        return stream_family(request.providers, key, params, fallback, cleaned, request.tools, request.system, answer,
                             thinking, request.stop);
    };
    const MayFallBack may_fall_back = [answer_seen] { return !answer_seen->load(); };
    co_return co_await with_candidates(request.providers, request.settings, key, call, may_fall_back);
}

Task<ProviderResult<ModelReply>> call_model(const ModelRequest& request) {
    if (request.stop) co_return co_await call_model_with(request, *request.stop);
    StopSignal never(co_await asio::this_coro::executor);
    co_return co_await call_model_with(request, never);
}

}  // namespace velmora
