#pragma once
// The tab the browser tools act on when a call names none.
#include "util/json.hpp"

namespace velmora {

struct AppState;

// The active tab's object ({"id", "url", "display", "title", "active", ...}), null when no tab
// is active or the program has no browser. The tab strip is safe to read from any thread.
Json active_tab(const AppState& app);

}  // namespace velmora
