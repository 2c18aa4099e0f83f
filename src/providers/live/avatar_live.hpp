#pragma once
// The start of a live voice conversation with Gemini Live: the two characters and five voices,
// the setup message, the choice between the Gemini key and the Google sign-in, the connect and
// the wait for the service's confirmation, then the session registered and its task started.
//
// The API key travels in the address's query, so neither the address nor the handshake target
// is ever logged or put into a message: every failure is one of the fixed sentences below.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"
#include "providers/context.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class AvatarSessions;

inline constexpr std::string_view kAvatarNoKeyText = "Connect Google Gemini in Models before starting avatar voice.";
inline constexpr std::string_view kAvatarVoiceText = "Choose one of the available Gemini voices.";
inline constexpr std::string_view kAvatarCharacterText = "Choose either the anime or human avatar.";
inline constexpr std::string_view kLiveEndpointText = "The Gemini Live endpoint is unavailable.";
inline constexpr std::string_view kLivePrepareText = "Could not prepare the Gemini Live connection.";
inline constexpr std::string_view kLiveTokenText = "The Google Gemini sign-in token was invalid.";
inline constexpr std::string_view kLiveProjectText = "The Google Gemini quota project was invalid.";
inline constexpr std::string_view kLiveTooLongText = "Gemini Live took too long to connect.";
inline constexpr std::string_view kLiveConnectText =
    "Could not connect to Gemini Live. Check the Google Gemini connection in Models and your network.";
inline constexpr std::string_view kLiveConfigureText = "Could not configure the Gemini Live session.";
inline constexpr std::string_view kLiveSetupLostText = "Gemini Live disconnected during setup.";
// Why a running session ended, when it was this side's limits that ended it.
inline constexpr std::string_view kLiveSilentText = "Gemini Live stopped responding, so the voice conversation ended.";
inline constexpr std::string_view kLiveTooLargeText =
    "Gemini Live sent a message that was too large, so the voice conversation ended.";

inline constexpr std::string_view kLiveModel = "models/gemini-3.1-flash-live-preview";
inline constexpr size_t kMaxPremiseChars = 1200;

// The page's events of one session: the payload of "avatar-live-event", for the side panel only.
using AvatarEventSink = std::function<void(Json payload)>;

// What a running session holds at most, and how long it waits for the service.
struct AvatarSessionLimits {
    // Nothing at all from the service this long (it is pinged half-way) ends the session.
    std::chrono::milliseconds silence{60000};
    // A message from the service larger than this ends the session.
    size_t max_message_bytes = size_t{16} << 20;
    // The service's messages read but not yet handed to the page. When full, the oldest message
    // that holds only audio goes; any other message waits, and so does the reading.
    QueueLimits service_backlog{64, size_t{32} << 20};
    // The page's audio and text not yet sent to the service. When full, the oldest audio chunk
    // goes; a text is refused with a sentence; a stop is always taken.
    QueueLimits command_backlog{64, size_t{8} << 20};
};

struct AvatarLiveOptions {
    std::chrono::milliseconds connect_limit{15000};  // resolve, TCP, TLS and the upgrade
    std::chrono::milliseconds setup_limit{15000};    // from the setup message to its confirmation
    std::string ca_file;                             // test builds only: the one authority to trust
    AvatarSessionLimits session;
};

// What a start needs, and the owner of the running sessions' tasks (cancelled at exit).
class AvatarLive {
public:
    AvatarLive(asio::any_io_executor executor, AvatarSessions& sessions, const ProviderContext& providers,
               std::function<Json()> stored_settings, AvatarEventSink emit, AvatarLiveOptions options = {})
        : executor(executor),
          sessions(sessions),
          providers(providers),
          stored_settings(std::move(stored_settings)),
          emit(std::move(emit)),
          options(std::move(options)),
          tasks(executor, "avatar") {}

    asio::any_io_executor executor;
    AvatarSessions& sessions;
    const ProviderContext& providers;            // the Live endpoint and the Google sign-in
    const std::function<Json()> stored_settings;  // "settings" as stored, null when missing
    const AvatarEventSink emit;
    const AvatarLiveOptions options;
    TaskGroup tasks;
};

struct AvatarErrorInfo {
    std::string category;
    std::string message;
};

// The persona text of "nimu" or "vessa" (exact), else none.
std::optional<std::string_view> avatar_persona(std::string_view character);
// "Kore", "Puck", "Aoede", "Zephyr" or "Charon", exactly.
bool is_avatar_voice(std::string_view voice);
// The scenario trimmed and cut to 1200 characters, or the default premise when nothing is left.
std::string avatar_premise(std::string_view scenario);
std::string avatar_system_text(std::string_view persona, std::string_view premise);
Json avatar_setup_message(std::string_view voice, std::string_view system_text);
// "avatar-{ms}-{n}", n counting from 1 in this process.
std::string avatar_session_id();
// The category and sentence of a message's error (the message itself when it has no "error").
AvatarErrorInfo avatar_error_event(const Json& message);

// The session id, or the sentence to show. `label` is the calling web view.
Task<Result<std::string>> avatar_live_start(AvatarLive& live, std::string label, std::string character,
                                            std::string scenario, std::string voice);

}  // namespace velmora
