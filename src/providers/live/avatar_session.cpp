#include "providers/live/avatar_session.hpp"

#include <random>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;
using ServiceMessages = AsyncQueue<WebSocketMessage>;

constexpr const char* kAudioMime = "audio/pcm;rate=16000";

// The one reader of the connection. It ends with the connection, after handing on how it ended.
// A cancellation never reaches its read: Asio emits it onto the connection's strand after the read
// may have finished, into a signal that is gone by then. The session drops the connection when it
// is cancelled itself, which ends the read at once.
Task<void> read_service(std::shared_ptr<WebSocketConnection> conn, std::shared_ptr<ServiceMessages> out) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    for (;;) {
        WebSocketMessage msg = co_await conn->read();
        const bool last = msg.kind != WebSocketMessage::Kind::text && msg.kind != WebSocketMessage::Kind::binary;
        if (!out->push(std::move(msg)) || last) break;
    }
    out->close();
}

bool is_audio_part(const Json& part) {
    const Json* inline_data = json_member(part, "inlineData");
    if (!inline_data || !inline_data->is_object()) return false;
    const auto data = json_string_member(*inline_data, "data");
    if (!data || data->empty()) return false;
    const Json* mime = json_member(*inline_data, "mimeType");
    return !mime || !mime->is_string() || mime->get<std::string>().rfind("audio/pcm", 0) == 0;
}

std::string realtime_audio(const std::string& base64) {
    return dump_json(Json{{"realtimeInput", {{"audio", {{"data", base64}, {"mimeType", kAudioMime}}}}}});
}
std::string realtime_text(const std::string& text) { return dump_json(Json{{"realtimeInput", {{"text", text}}}}); }
std::string audio_stream_end() { return dump_json(Json{{"realtimeInput", {{"audioStreamEnd", true}}}}); }

enum class Pass { go_on, stopped, server_error, lost };

}  // namespace

void emit_avatar_event(const AvatarEventSink& emit, const std::string& session_id, std::string_view type, Json fields) {
    if (!fields.is_object()) fields = Json::object();
    fields["sessionId"] = session_id;
    fields["type"] = std::string(type);
    if (emit) emit(std::move(fields));
}

bool handle_live_message(const AvatarEventSink& emit, const std::string& id, std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return false;
    const Json& msg = *parsed;
    const bool error = msg.contains("error");
    if (error) {
        AvatarErrorInfo info = avatar_error_event(msg);
        emit_avatar_event(emit, id, "error", {{"category", info.category}, {"message", info.message}});
    }
    if (const Json* away = json_member(msg, "goAway")) {
        const Json* left = away->is_object() ? json_member(*away, "timeLeft") : nullptr;
        emit_avatar_event(emit, id, "go_away", {{"timeLeft", left ? *left : Json()}});
    }
    const Json* content = json_member(msg, "serverContent");
    if (content && content->is_object()) {
        for (auto [member, speaker] : {std::pair{"inputTranscription", "user"}, std::pair{"outputTranscription", "avatar"}}) {
            const Json* t = json_member(*content, member);
            if (!t || !t->is_object()) continue;
            if (auto said = json_string_member(*t, "text"); said && !said->empty())
                emit_avatar_event(emit, id, "transcript", {{"speaker", speaker}, {"text", *said}});
        }
        const Json* turn = json_member(*content, "modelTurn");
        const Json* parts = turn && turn->is_object() ? json_member(*turn, "parts") : nullptr;
        if (parts && parts->is_array())
            for (const Json& part : *parts)
                if (part.is_object() && is_audio_part(part))
                    emit_avatar_event(emit, id, "audio", {{"data", part["inlineData"]["data"]}});
        if (const Json* i = json_member(*content, "interrupted"); i && i->is_boolean() && i->get<bool>())
            emit_avatar_event(emit, id, "interrupted", Json::object());
        if (const Json* done = json_member(*content, "turnComplete"); done && done->is_boolean() && done->get<bool>())
            emit_avatar_event(emit, id, "turn_complete", Json::object());
    }
    return error;
}

namespace {

Task<Pass> serve_command(WebSocketConnection& conn, std::optional<AvatarCommand> command) {
    // None: the channel closed because its last sender went, which ends the session as a stop.
    if (command && std::holds_alternative<AvatarAudio>(*command)) {
        std::string message = realtime_audio(std::get<AvatarAudio>(*command).base64);
        const bool sent = co_await conn.send_text(std::move(message));
        co_return sent ? Pass::go_on : Pass::lost;
    }
    if (command && std::holds_alternative<AvatarText>(*command)) {
        std::string message = realtime_text(std::get<AvatarText>(*command).text);
        const bool sent = co_await conn.send_text(std::move(message));
        co_return sent ? Pass::go_on : Pass::lost;
    }
    std::string end = audio_stream_end();
    co_await conn.send_text(std::move(end));
    conn.close_in_background();
    co_return Pass::stopped;
}

Pass serve_message(const AvatarEventSink& emit, const std::string& id, std::optional<WebSocketMessage> msg) {
    if (!msg) return Pass::lost;
    switch (msg->kind) {
    case WebSocketMessage::Kind::text: return handle_live_message(emit, id, msg->data) ? Pass::server_error : Pass::go_on;
    case WebSocketMessage::Kind::binary: return Pass::go_on;
    default: return Pass::lost;
    }
}

bool ready(const AvatarChannel& q) { return q.size() > 0 || q.closed(); }
bool ready(const ServiceMessages& q) { return q.size() > 0 || q.closed(); }

}  // namespace

Task<void> avatar_session_task(AvatarEventSink emit, std::string id, AvatarSessions& sessions,
                               std::shared_ptr<WebSocketConnection> conn, std::shared_ptr<AvatarChannel> commands,
                               TaskGroup& tasks) {
    auto messages = std::make_shared<ServiceMessages>(co_await asio::this_coro::executor);
    tasks.spawn("reading the live voice service", read_service(conn, messages));
    std::minstd_rand coin(std::random_device{}());
    Pass pass = Pass::go_on;
    try {
        while (pass == Pass::go_on) {
            const bool command_ready = ready(*commands);
            const bool message_ready = ready(*messages);
            if (!command_ready && !message_ready) {
                co_await (commands->ready() || messages->ready());
                continue;
            }
            // Both at once: a coin decides, so a flood on one side never starves the other.
            const bool take_command = command_ready && (!message_ready || (coin() & 1) == 0);
            if (take_command) pass = co_await serve_command(*conn, commands->try_pop());
            else pass = serve_message(emit, id, messages->try_pop());
        }
    } catch (const asio::multiple_exceptions&) {
        // Both sides of the wait were cancelled (at exit): no connection is left open.
        conn->drop();
        commands->close();
        messages->close();
        throw boost::system::system_error(asio::error::operation_aborted);
    } catch (...) {
        conn->drop();
        commands->close();
        messages->close();
        throw;
    }
    sessions.remove_avatar_session(id);
    const char* reason = pass == Pass::stopped ? "stopped" : pass == Pass::server_error ? "server_error" : "connection_lost";
    emit_avatar_event(emit, id, "closed", {{"reason", reason}});
    // A stop leaves the close message to finish on its own; otherwise nothing more is sent.
    if (pass != Pass::stopped) conn->drop();
    commands->close();
    messages->close();
}

}  // namespace velmora
