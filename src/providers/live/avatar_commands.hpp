#pragma once
// The side panel's live-voice commands over the session registry: avatar_live_audio,
// avatar_live_text and avatar_live_stop (all synchronous, from "sidebar" only).
namespace velmora {

class AvatarSessions;
class CommandTable;

void add_avatar_commands(CommandTable& table, AvatarSessions& sessions);

}  // namespace velmora
