#pragma once
// The local_* commands, bound to the engine.
#include <memory>

#include "shell/ipc/commands.hpp"

namespace velmora {

class LocalEngineState;

// local_status, local_delete, local_start, local_stop, local_download, local_manifest_refresh.
void add_local_engine_commands(CommandTable& table, std::shared_ptr<LocalEngineState> engine);

}  // namespace velmora
