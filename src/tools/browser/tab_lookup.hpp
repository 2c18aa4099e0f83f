#pragma once
// What every browser tool shares: the active tab, whether its page may be read or acted on,
// how messages name it, completing an address argument, and JSON values as JavaScript's
// String() writes them (the tools' texts quote the model's values that way).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velmora {

struct AppState;
struct Browser;

// The active tab's object (tab_to_json), or null when no tab is active.
Json active_tab(Browser& browser);
// The same for the tools outside the browser's that find the browser in the program's state:
// null too before the browser exists.
Json active_tab(const AppState& app);

// The tab's "id" when it is a JSON integer that fits a signed 64-bit integer.
std::optional<int64_t> tab_id_arg(const Json& tab);

// True for the addresses of the engine's and other browsers' own pages, and for files.
bool is_restricted_url(std::string_view url);
// True when the agent must not read or act on the tab: none, the program's own pages, and
// restricted addresses (by the address or by the address shown).
bool is_unactionable_page(const Json& tab);
// How messages name the tab's page: its shown address, else its address, else "the current page".
std::string current_page_label(const Json& tab);



}  // namespace velmora
