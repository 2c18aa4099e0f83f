#include "providers/transcription.hpp"

#include <memory>

#include "providers/gemini.hpp"
#include "providers/retry.hpp"
#include "settings/settings.hpp"
#include "shell/ipc/commands.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr std::string_view kTranscriptionModel = "gemini-3.5-flash";

// Every text part of the first candidate, joined without a separator.
std::string transcript_text(const Json& body) {
    std::string text;
    for (const Json& part : gemini_first_parts(body))
        if (auto piece = json_string_member(part, "text")) text += *piece;
    return std::string(trim_unicode(text));
}

Task<Result<std::string>> send_recording(const ProviderContext& ctx, const ProviderParams& params, std::string body,
                                         TranscriptionLimits limits, StopSignal& never) {
    auto headers = co_await gemini_auth_headers(ctx, params, never);
    if (!headers) co_return fail(std::move(headers.error()));
    const RequestBuilderFn builder = gemini_request(ctx, gemini_model_url(ctx, params.model, "generateContent"),
                                                    std::move(*headers), std::move(body));
    const auto& t = ctx.timings();
    auto response =
        co_await send_with_retry(builder, limits.attempt_limit_ms, kGeminiLabel, limits.retries, never, t.retry);
    if (!response) co_return fail(failure_text(response.error()));
    if (response->status() < 200 || response->status() > 299)
        co_return fail(co_await provider_error_message(std::move(*response), never, t.body_limit_ms));
    auto reply = co_await read_json_reply(*response, t.body_limit_ms, kGeminiLabel, never);
    if (!reply) co_return fail(failure_text(reply.error()));
    // A refused recording would otherwise read as silence.
    if (auto refusal = gemini_refusal(*reply)) co_return fail(std::move(*refusal));
    co_return transcript_text(*reply);
}

Task<Result<Json>> transcribe_command(const ProviderContext* providers, const Store* store,
                                      std::shared_ptr<CommandCall> call) {
    auto text = co_await transcribe_audio(*providers, load_settings(*store), call->text("audio"), call->text("mime"));
    if (!text) co_return fail(std::move(text.error()));
    co_return Json(std::move(*text));
}

}  // namespace

Json transcription_body(std::string_view audio, std::string_view mime) {
    Json recording{{"inline_data", {{"mime_type", std::string(mime)}, {"data", std::string(audio)}}}};
    Json parts = Json::array({std::move(recording), {{"text", std::string(kTranscriptionInstruction)}}});
    return {{"contents", Json::array({{{"role", "user"}, {"parts", std::move(parts)}}})},
            {"generationConfig", {{"temperature", 0}}}};
}

std::string transcription_model(const Json& settings) {
    if (const Json* models = json_member(settings, "models")) {
        if (auto model = json_string_member(*models, "gemini"); model && !trim_unicode(*model).empty()) return *model;
    }
    return std::string(kTranscriptionModel);
}

Task<Result<std::string>> transcribe_audio(const ProviderContext& providers, Json settings, std::string audio,
                                           std::string mime, TranscriptionLimits limits) {
    if (trim_unicode(audio).empty()) co_return fail(std::string(kNoAudioText));
    if (audio.size() > kMaxRecordingBase64Bytes) co_return fail(std::string(kRecordingTooLongText));
    const ProviderParams params =
        provider_params(settings, "gemini", transcription_model(settings), providers.client());
    if (trim_unicode(params.apiKey).empty() && params.geminiAuth != "google")
        co_return fail(std::string(kNoGeminiKeyText));
    // The agent's stop is for the agent's run; a recording is transcribed to its end.
    StopSignal never(co_await asio::this_coro::executor);
    co_return co_await send_recording(providers, params, dump_json(transcription_body(audio, mime)), limits, never);
}

void add_transcription_commands(CommandTable& t, const ProviderContext& providers, const Store& store) {
    using A = ArgType;
    t.add_async("transcribe_audio", {{"audio", A::Text}, {"mime", A::Text}},
                [providers = &providers, store = &store](std::shared_ptr<CommandCall> call) {
                    return transcribe_command(providers, store, std::move(call));
                });
}

}  // namespace velmora
