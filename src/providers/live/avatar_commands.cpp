#include "providers/live/avatar_commands.hpp"

#include "providers/live/avatar_live.hpp"
#include "providers/live/avatar_sessions.hpp"
#include "shell/ipc/commands.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr size_t kMaxAudioChunkBytes = 131072;
constexpr size_t kMaxTextChars = 4000;

Result<Json> send_to_session(AvatarSessions& sessions, const std::string& id, AvatarCommand command) {
    auto sender = sessions.find_avatar_session(id);
    if (!sender) return fail(sender.error());
    if (auto sent = send_avatar_command(**sender, std::move(command)); !sent) return fail(sent.error());
    return Json();
}

Task<Result<Json>> start_command(AvatarLive* live, std::shared_ptr<CommandCall> call) {
    auto id = co_await avatar_live_start(*live, call->origin.label, call->text("character"), call->text("scenario"),
                                         call->text("voice"));
    if (!id) co_return fail(std::move(id.error()));
    co_return Json(std::move(*id));
}

}  // namespace

void add_avatar_start_command(CommandTable& t, AvatarLive& live) {
    using A = ArgType;
    t.add_async("avatar_live_start", {{"character", A::Text}, {"scenario", A::Text}, {"voice", A::Text}},
                [live = &live](std::shared_ptr<CommandCall> call) { return start_command(live, std::move(call)); });
}

void add_avatar_commands(CommandTable& t, AvatarSessions& sessions) {
    using A = ArgType;
    t.add_sync("avatar_live_audio", {{"sessionId", A::Text}, {"audio", A::Text}},
               [&sessions](CommandCall& call) -> Result<Json> {
                   if (auto ok = require_sidebar(call.origin.label); !ok) return fail(ok.error());
                   std::string audio = call.text("audio");
                   if (audio.empty() || audio.size() > kMaxAudioChunkBytes) return fail(kAvatarAudioInvalidText);
                   return send_to_session(sessions, call.text("sessionId"), AvatarAudio{std::move(audio)});
               });
    t.add_sync("avatar_live_text", {{"sessionId", A::Text}, {"text", A::Text}},
               [&sessions](CommandCall& call) -> Result<Json> {
                   if (auto ok = require_sidebar(call.origin.label); !ok) return fail(ok.error());
                   const std::string text(utf8_prefix(trim_unicode(call.text("text")), kMaxTextChars));
                   if (text.empty()) return Json();
                   return send_to_session(sessions, call.text("sessionId"), AvatarText{text});
               });
    t.add_sync("avatar_live_stop", {{"sessionId", A::Text}}, [&sessions](CommandCall& call) -> Result<Json> {
        if (auto ok = require_sidebar(call.origin.label); !ok) return fail(ok.error());
        // A session that already ended has closed its channel; that is not a failure here.
        if (auto sender = sessions.remove_avatar_session(call.text("sessionId")))
            (void)send_avatar_command(*sender, AvatarStop{});
        return Json();
    });
}

}  // namespace velmora
