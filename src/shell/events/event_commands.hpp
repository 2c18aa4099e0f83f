#pragma once
// The pages' event and port commands: bus_subscribe, port_connect, port_disconnect, port_post.
namespace velmora {

class CommandTable;

void add_event_commands(CommandTable& table);

}  // namespace velmora
