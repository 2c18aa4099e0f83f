#include "providers/live/avatar_live.hpp"

#include <atomic>
#include <limits>
#include <memory>

#include "platform/net/websocket_client.hpp"
#include "providers/google_sign_in.hpp"
#include "providers/live/avatar_session.hpp"
#include "providers/live/avatar_sessions.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr std::string_view kNimu =
    "You are Nimu, an original adult anime character and warm astral guide. You are curious, playful, emotionally "
    "perceptive, and gently adventurous.";
constexpr std::string_view kVessa =
    "You are Vessa, an original synthetic adult human character and thoughtful storyteller. You are grounded, witty, "
    "emotionally perceptive, and warmly confident.";
constexpr std::string_view kRoleplayText =
    "Stay in character during an imaginative, consensual roleplay conversation. Keep spoken replies natural and "
    "usually concise so interruption feels fluid. React to what the user says instead of narrating long monologues. "
    "Never claim to be a real person; if asked, be clear that you are an AI avatar. The current roleplay premise is: ";
constexpr std::string_view kDefaultPremise = "We are meeting for a relaxed, open-ended conversation.";

std::atomic<uint64_t> g_session_counter{1};


struct LiveAuth {
    std::string key;  // the key path
    std::optional<GoogleAccess> google;
};

Task<Result<LiveAuth>> live_auth(const AvatarLive& live, const Json& settings) {
    LiveAuth auth;
    if (settings.is_object()) {
        if (auto mode = json_string_member(settings, "geminiAuth"); mode && *mode == "google") {
            // A start is not stopped from outside; its own limits end it.
            StopSignal never(co_await asio::this_coro::executor);
            auto access = co_await google_access_token(live.providers, never);
            if (!access) co_return fail(std::move(access.error()));
            auth.google = std::move(*access);
            co_return auth;
        }
    }
    const Json* key = nullptr;
    if (settings.is_object()) key = settings.contains("keys") ? &settings["keys"] : nullptr;
    auto text = key ? json_string_member(*key, "gemini") : std::nullopt;
    if (!text || trim_unicode(*text).empty()) co_return fail(std::string(kAvatarNoKeyText));
    auth.key = std::string(trim_unicode(*text));
    co_return auth;
}

// The upgrade request: the key in the query, or the sign-in's headers.
Result<std::pair<WebSocketAddress, HttpHeaders>> live_request(const std::string& endpoint, const LiveAuth& auth) {
    auto address = parse_websocket_address(endpoint);
    HttpHeaders headers;
    if (!auth.google) {
        if (!address) return fail(std::string(kLiveEndpointText));
        address->target += address->target.find('?') == std::string::npos ? "?" : "&";
        address->target += "key=" + form_encode(auth.key);
        return std::make_pair(std::move(*address), std::move(headers));
    }
    if (!address) return fail(std::string(kLivePrepareText));
    headers.push_back({"Authorization", "Bearer " + auth.google->access});
    if (!check_request_headers(headers)) return fail(std::string(kLiveTokenText));
    const std::string project(trim_unicode(auth.google->project));
    if (!project.empty()) {
        headers.push_back({"x-goog-user-project", project});
        if (!check_request_headers(headers)) return fail(std::string(kLiveProjectText));
    }
    return std::make_pair(std::move(*address), std::move(headers));
}

// Reads until the service confirms the setup. Pings are answered by the connection meanwhile.
Task<Result<void>> await_setup(WebSocketConnection& conn, std::chrono::milliseconds limit) {
    conn.set_read_deadline(std::chrono::steady_clock::now() + limit);
    for (;;) {
        WebSocketMessage msg = co_await conn.read();
        switch (msg.kind) {
        case WebSocketMessage::Kind::timed_out: co_return fail(std::string(kLiveTooLongText));
        case WebSocketMessage::Kind::closed:
        case WebSocketMessage::Kind::failed:
        case WebSocketMessage::Kind::too_large: co_return fail(std::string(kLiveSetupLostText));
        case WebSocketMessage::Kind::binary: continue;
        case WebSocketMessage::Kind::text: break;
        }
        auto parsed = parse_json(msg.data);
        if (!parsed || !parsed->is_object()) continue;
        if (parsed->contains("setupComplete")) break;
        if (parsed->contains("error")) co_return fail(avatar_error_event(*parsed).message);
    }
    conn.clear_read_deadline();
    co_return Result<void>{};
}

}  // namespace

std::optional<std::string_view> avatar_persona(std::string_view character) {
    if (character == "nimu") return kNimu;
    if (character == "vessa") return kVessa;
    return std::nullopt;
}

bool is_avatar_voice(std::string_view voice) {
    for (std::string_view v : {"Kore", "Puck", "Aoede", "Zephyr", "Charon"})
        if (voice == v) return true;
    return false;
}

std::string avatar_premise(std::string_view scenario) {
    const std::string_view premise = utf8_prefix(trim_unicode(scenario), kMaxPremiseChars);
    return premise.empty() ? std::string(kDefaultPremise) : std::string(premise);
}

std::string avatar_system_text(std::string_view persona, std::string_view premise) {
    return std::string(persona) + "\n\n" + std::string(kRoleplayText) + std::string(premise);
}

Json avatar_setup_message(std::string_view voice, std::string_view system_text) {
    Json setup;
    setup["model"] = std::string(kLiveModel);
    setup["generationConfig"] = {
        {"responseModalities", Json::array({"AUDIO"})},
        {"speechConfig", {{"voiceConfig", {{"prebuiltVoiceConfig", {{"voiceName", std::string(voice)}}}}}}}};
    setup["systemInstruction"] = {{"parts", Json::array({{{"text", std::string(system_text)}}})}};
    setup["inputAudioTranscription"] = Json::object();
    setup["outputAudioTranscription"] = Json::object();
    setup["contextWindowCompression"] = {{"triggerTokens", 104857}, {"slidingWindow", {{"targetTokens", 52428}}}};
    return {{"setup", std::move(setup)}};
}

std::string avatar_session_id() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    const uint64_t n = g_session_counter.fetch_add(1);
    return "avatar-" + std::to_string(ms < 0 ? 0 : ms) + "-" + std::to_string(n);
}

AvatarErrorInfo avatar_error_event(const Json& message) {
    const Json* error = message.is_object() && message.contains("error") ? &message["error"] : &message;
    if (!error->is_object()) return {"connection", "Gemini Live returned an error and ended the voice turn."};
    const std::string status = json_string_member(*error, "status").value_or("");
    std::optional<int64_t> code;
    if (const Json* c = json_member(*error, "code")) {
        if (c->is_number_unsigned()) {
            if (c->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) code = c->get<int64_t>();
        } else if (c->is_number_integer()) {
            code = c->get<int64_t>();
        }
    }
    struct Row {
        std::string_view status;
        std::string_view status2;
        int64_t code;
        int64_t code2;
        const char* category;
        const char* message;
    };
    static constexpr Row kRows[] = {
        {"UNAUTHENTICATED", "", 401, 401, "authentication",
         "The Google Gemini connection was rejected. Reconnect it in Models."},
        {"PERMISSION_DENIED", "", 403, 403, "permission", "The Google Gemini connection does not have access to Gemini Live."},
        {"RESOURCE_EXHAUSTED", "", 429, 429, "quota", "Gemini Live quota or its rate limit was reached. Try again later."},
        {"INVALID_ARGUMENT", "", 400, 400, "configuration",
         "Gemini rejected the Live session configuration or message format."},
        {"NOT_FOUND", "", 404, 404, "model", "The Gemini Live model is unavailable for this key or region."},
        {"UNAVAILABLE", "INTERNAL", 500, 503, "service", "Gemini Live is temporarily unavailable. Try again shortly."},
    };
    for (const Row& row : kRows)
        if (!status.empty() && (status == row.status || status == row.status2)) return {row.category, row.message};
    if (code)
        for (const Row& row : kRows)
            if (*code == row.code || *code == row.code2) return {row.category, row.message};
    return {"connection", "Gemini Live returned an error and ended the voice turn."};
}

Task<Result<std::string>> avatar_live_start(AvatarLive& live, std::string label, std::string character,
                                            std::string scenario, std::string voice) {
    if (auto ok = require_sidebar(label); !ok) co_return fail(ok.error());
    // Sessions started for a page that has gone by the time they are ready are not kept.
    const uint64_t page = live.sessions.page_generation();
    const Json settings = live.stored_settings ? live.stored_settings() : Json();
    auto auth = co_await live_auth(live, settings);
    if (!auth) co_return fail(std::move(auth.error()));
    if (!is_avatar_voice(voice)) co_return fail(std::string(kAvatarVoiceText));
    const auto persona = avatar_persona(character);
    if (!persona) co_return fail(std::string(kAvatarCharacterText));
    const std::string setup =
        dump_json(avatar_setup_message(voice, avatar_system_text(*persona, avatar_premise(scenario))));

    auto request = live_request(live.providers.endpoints().gemini_live, *auth);
    if (!request) co_return fail(std::move(request.error()));
    WebSocketOptions options;
    options.headers = std::move(request->second);
    options.connect_limit = live.options.connect_limit;
    options.ca_file = live.options.ca_file;
    options.max_message_bytes = live.options.session.max_message_bytes;
    auto connected = co_await connect_websocket(live.executor, std::move(request->first), std::move(options));
    if (!connected) {
        co_return fail(std::string(connected.error() == WebSocketConnectError::timed_out ? kLiveTooLongText
                                                                                         : kLiveConnectText));
    }
    std::shared_ptr<WebSocketConnection> conn = std::move(*connected);
    if (!co_await conn->send_text(setup)) {
        conn->drop();
        co_return fail(std::string(kLiveConfigureText));
    }
    if (auto ready = co_await await_setup(*conn, live.options.setup_limit); !ready) {
        conn->drop();
        co_return fail(std::move(ready.error()));
    }

    std::string id = avatar_session_id();
    auto channel = std::make_shared<AvatarChannel>(live.executor, live.options.session.command_backlog);
    if (!live.sessions.register_page_session(id, channel, page)) {
        conn->drop();
        co_return fail(std::string(kAvatarSessionEndedText));
    }
    live.tasks.spawn("the live voice session",
                     avatar_session_task(live.emit, id, live.sessions, std::move(conn), std::move(channel), live.tasks,
                                         live.options.session));
    co_return id;
}

}  // namespace velmora
