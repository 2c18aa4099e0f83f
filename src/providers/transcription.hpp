#pragma once
// Voice input: a recording, Base64 text with its media type, transcribed by Google Gemini with
// the Gemini model and sign-in of the settings, whichever provider the chat uses. One request,
// beside any agent turn and never stopped by it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "providers/context.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class CommandTable;
class Store;

// Sent after the recording, on one line; the dash is an em dash.
inline constexpr std::string_view kTranscriptionInstruction =
    "Transcribe the speech in this audio verbatim. Return ONLY the transcript text — no quotes, no commentary, no "
    "formatting. If there is no intelligible speech, return an empty string.";

// Gemini takes at most about 20 MB inline in one request; a longer recording would only fail
// there after the whole upload.
inline constexpr size_t kMaxRecordingBase64Bytes = size_t{20} << 20;

inline constexpr std::string_view kNoAudioText = "No audio was recorded.";
inline constexpr std::string_view kRecordingTooLongText = "The recording is too long to transcribe.";
inline constexpr std::string_view kNoGeminiKeyText =
    "Add your Google Gemini key in Settings → Providers & keys to use voice input.";

struct TranscriptionLimits {
    uint64_t attempt_limit_ms = 60000;  // status line and headers of one attempt
    uint32_t retries = 2;
};

// {contents: [{role: "user", parts: [the recording inline, the instruction]}], generationConfig:
// {temperature: 0}}; the recording and its type are sent as they are.
Json transcription_body(std::string_view audio, std::string_view mime);

// The settings' "models"."gemini" as stored when it is a text that is not blank, else
// "gemini-3.5-flash".
std::string transcription_model(const Json& settings);

// The transcript, trimmed (a recording without speech gives the empty text), or the sentence
// to show. Blank or oversized audio is refused before anything is sent.
Task<Result<std::string>> transcribe_audio(const ProviderContext& providers, Json settings, std::string audio,
                                           std::string mime, TranscriptionLimits limits = {});

// transcribe_audio {audio, mime}, with the settings read afresh for each call.
void add_transcription_commands(CommandTable& table, const ProviderContext& providers, const Store& store);

}  // namespace velmora
