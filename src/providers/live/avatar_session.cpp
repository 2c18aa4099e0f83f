#include "providers/live/avatar_session.hpp"

#include <random>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

#include "platform/log.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kAudioMime = "audio/pcm;rate=16000";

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

Json avatar_event(const std::string& session_id, std::string_view type, Json fields) {
    if (!fields.is_object()) fields = Json::object();
    fields["sessionId"] = session_id;
    fields["type"] = std::string(type);
    return fields;
}

void emit_avatar_event(const AvatarEventSink& emit, const std::string& session_id, std::string_view type, Json fields) {
    if (emit) emit(avatar_event(session_id, type, std::move(fields)));
}

AvatarMessageEvents avatar_message_events(const std::string& id, std::string_view text) {
    AvatarMessageEvents out;
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return out;
    const Json& msg = *parsed;
    auto add = [&](std::string_view type, Json fields) { out.events.push_back(avatar_event(id, type, std::move(fields))); };
    out.error = msg.contains("error");
    if (out.error) {
        AvatarErrorInfo info = avatar_error_event(msg);
        add("error", {{"category", info.category}, {"message", info.message}});
    }
    if (const Json* away = json_member(msg, "goAway")) {
        const Json* left = away->is_object() ? json_member(*away, "timeLeft") : nullptr;
        add("go_away", {{"timeLeft", left ? *left : Json()}});
    }
    const Json* content = json_member(msg, "serverContent");
    if (content && content->is_object()) {
        for (auto [member, speaker] : {std::pair{"inputTranscription", "user"}, std::pair{"outputTranscription", "avatar"}}) {
            const Json* t = json_member(*content, member);
            if (!t || !t->is_object()) continue;
            if (auto said = json_string_member(*t, "text"); said && !said->empty())
                add("transcript", {{"speaker", speaker}, {"text", *said}});
        }
        const Json* turn = json_member(*content, "modelTurn");
        const Json* parts = turn && turn->is_object() ? json_member(*turn, "parts") : nullptr;
        if (parts && parts->is_array())
            for (const Json& part : *parts)
                if (part.is_object() && is_audio_part(part)) add("audio", {{"data", part["inlineData"]["data"]}});
        if (const Json* i = json_member(*content, "interrupted"); i && i->is_boolean() && i->get<bool>())
            add("interrupted", Json::object());
        if (const Json* done = json_member(*content, "turnComplete"); done && done->is_boolean() && done->get<bool>())
            add("turn_complete", Json::object());
    }
    return out;
}

namespace {

// One message of the service, read and turned into the page's events, waiting for the session.
struct ServiceItem {
    std::vector<Json> events;
    bool error = false;
};
using ServiceMessages = BoundedQueue<ServiceItem>;

bool only_audio(const AvatarMessageEvents& item) {
    if (item.error || item.events.empty()) return false;
    for (const Json& e : item.events)
        if (json_string_member(e, "type").value_or("") != "audio") return false;
    return true;
}

// The one reader of the connection; it closes `out` when the connection ends. A message of
// audio alone never waits: when the session is behind, the oldest such message goes, since late
// speech is no use to a live conversation. Anything else (a transcript, a turn signal, an error)
// waits for room, and the reading with it.
//
// A cancellation never reaches its read: Asio emits it onto the connection's strand after the
// read may have finished, into a signal that is gone by then. The session drops the connection
// when it is cancelled itself, which ends the read at once.
Task<void> read_service(std::shared_ptr<WebSocketConnection> conn, std::shared_ptr<ServiceMessages> out,
                        std::string id) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    for (;;) {
        WebSocketMessage msg = co_await conn->read();
        if (msg.kind == WebSocketMessage::Kind::binary) continue;
        if (msg.kind != WebSocketMessage::Kind::text) break;
        AvatarMessageEvents read = avatar_message_events(id, msg.data);
        if (read.events.empty() && !read.error) continue;
        const size_t bytes = msg.data.size();
        msg.data = std::string();
        const bool droppable = only_audio(read);
        ServiceItem item{std::move(read.events), read.error};
        if (droppable) {
            if (out->try_push(std::move(item), WhenFull::drop_oldest, bytes) == Pushed::closed) break;
        } else if (!co_await out->push(std::move(item), bytes)) {
            break;
        }
    }
    out->close();
}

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

Pass serve_message(const AvatarEventSink& emit, std::optional<ServiceItem> item) {
    // None: the reader ended with the connection.
    if (!item) return Pass::lost;
    if (emit)
        for (Json& e : item->events) emit(std::move(e));
    return item->error ? Pass::server_error : Pass::go_on;
}

// After a send failed: the connection is dropped and the reader waited for, so that the reason
// the connection ended (its silence or a message too large) is known before it is reported.
Task<void> wait_for_reader(WebSocketConnection& conn, ServiceMessages& messages) {
    conn.drop();
    for (;;) {
        co_await messages.ready();
        if (!messages.try_pop() && messages.closed()) co_return;
    }
}

std::string_view limit_sentence(WebSocketLimit limit) {
    switch (limit) {
    case WebSocketLimit::silence: return kLiveSilentText;
    case WebSocketLimit::too_large: return kLiveTooLargeText;
    case WebSocketLimit::none: break;
    }
    return {};
}

bool ready(const AvatarChannel& q) { return q.size() > 0 || q.closed(); }
bool ready(const ServiceMessages& q) { return q.size() > 0 || q.closed(); }

enum class Served { command, message };

}  // namespace

Task<void> avatar_session_task(AvatarEventSink emit, std::string id, AvatarSessions& sessions,
                               std::shared_ptr<WebSocketConnection> conn, std::shared_ptr<AvatarChannel> commands,
                               TaskGroup& tasks, AvatarSessionLimits limits) {
    auto messages = std::make_shared<ServiceMessages>(co_await asio::this_coro::executor, limits.service_backlog);
    conn->set_idle_limit(limits.silence);
    tasks.spawn("reading the live voice service", read_service(conn, messages, id));
    std::minstd_rand coin(std::random_device{}());
    Pass pass = Pass::go_on;
    Served last = Served::message;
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
            last = take_command ? Served::command : Served::message;
            if (take_command) pass = co_await serve_command(*conn, commands->try_pop());
            else pass = serve_message(emit, messages->try_pop());
        }
        if (pass == Pass::lost && last == Served::command) co_await wait_for_reader(*conn, *messages);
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
    Json fields{{"reason", reason}};
    if (pass == Pass::lost)
        if (const std::string_view why = limit_sentence(conn->limit_reached()); !why.empty())
            fields["message"] = std::string(why);
    emit_avatar_event(emit, id, "closed", std::move(fields));
    if (messages->dropped() > 0 || commands->dropped() > 0)
        log_event("avatar", "a live voice session let {} of the service's audio messages and {} microphone chunks go "
                            "while the other side was behind",
                  messages->dropped(), commands->dropped());
    // A stop leaves the close message to finish on its own; otherwise nothing more is sent.
    if (pass != Pass::stopped) conn->drop();
    commands->close();
    messages->close();
}

}  // namespace velmora
