#pragma once
// The app plugin's platform commands that are built: the program's name, version and identifier,
// and the version of its web shell (which is part of the program, so the program's version).
#include "shell/ipc/commands.hpp"

namespace velmora {

void add_app_info_commands(CommandTable& table);

}  // namespace velmora
