#pragma once
// The catalogue fetched from the account cloud (GET {base}/api/desktop/local-models) and kept
// in the catalogue file as it was received, for the next start.
#include <memory>
#include <string>

#include "local_engine/engine_state.hpp"

namespace velmora {

// settings.cloud.baseUrl when a non-blank text, else the built-in cloud address; trimmed, with
// every trailing "/" removed, followed by "/api/desktop/local-models".
std::string local_manifest_url(const Json& settings);

// The command: a usable catalogue replaces the one in memory (after the file is written); any
// failure changes nothing. Never fails; answers the status payload with "refreshError" (why no
// list was taken, as a sentence; empty after a success) and "builtinList" (the catalogue in use
// is the one built into the program).
Task<Result<Json>> local_manifest_refresh(std::shared_ptr<LocalEngineState> state);

}  // namespace velmora
