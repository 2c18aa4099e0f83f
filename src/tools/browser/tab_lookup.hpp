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

// The active tab's object (tab_to_json), or null when no tab is active.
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


// JavaScript String() of a JSON value: null "null", numbers as js_number_text, arrays joined
// with "," (null elements empty), objects "[object Object]".
std::string to_js_string(const Json& value);
// A double as JavaScript writes it, never with an exponent.
std::string js_number_text(double number);
// "undefined" when `value` is not an object or lacks `key`; else to_js_string of the member.
std::string field_to_js_string(const Json& value, std::string_view key);
// The text of an argument: "" when it is missing or falsy, else to_js_string of it.
std::string opt_value_to_js_string(const Json* value);
// The text of an argument: "undefined" when missing, else to_js_string of it.
std::string value_to_js_string(const Json* value);

}  // namespace velmora
