#pragma once
// The side panel's live-voice commands over the session registry: avatar_live_audio,
// avatar_live_text and avatar_live_stop (all synchronous, from "sidebar" only), and the start,
// avatar_live_start, which connects to the service and so runs as a task.
namespace velmora {

class AvatarLive;
class AvatarSessions;
class CommandTable;

void add_avatar_commands(CommandTable& table, AvatarSessions& sessions);
void add_avatar_start_command(CommandTable& table, AvatarLive& live);

}  // namespace velmora
