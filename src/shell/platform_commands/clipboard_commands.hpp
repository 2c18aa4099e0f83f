#pragma once
// The clipboard manager's platform commands that are granted: read_text and write_text.
#include "shell/ipc/commands.hpp"

namespace velmora {

class Clipboard;

void add_clipboard_commands(CommandTable& table, Clipboard& clipboard);

}  // namespace velmora
