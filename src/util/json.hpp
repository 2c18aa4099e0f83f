#pragma once
// The one JSON type of the program and the helpers that read values the way the pages'
// JavaScript would. Member order is part of every format, so objects keep insertion order.
//
// Never call Json::dump() or Json::operator== on untrusted values: dump() throws on invalid
// UTF-8 and operator== says 1 == 1.0 and compares member order. Use dump_json and json_equal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace velmora {

using Json = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 512;

// Compact (indent < 0) or indented text; invalid UTF-8 in texts becomes U+FFFD. Never throws.
std::string dump_json(const Json& value, int indent = -1);

// The compact text of dump_json appended to `out`: of a value, and of one text as a JSON string.
void append_json_text(std::string& out, const Json& value);
void append_json_string(std::string& out, const std::string& text);

// Parses one JSON text. Fails with the decoder's message, also when arrays and objects nest
// deeper than max_depth (deep nesting would otherwise overflow the stack when dumped).
Result<Json> parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// Strict equality: integers never equal floating-point numbers (1 and 1.0 differ), NaN equals
// nothing, 0.0 equals -0.0, object member order does not matter.
bool json_equal(const Json& a, const Json& b);
bool opt_value_eq(const std::optional<Json>& a, const std::optional<Json>& b);
// Whether two values are the same to the letter: types (an integer is no float), texts, the
// bits of floating-point numbers, member order. Such values are written out the same.
bool identical_json(const Json& a, const Json& b);

std::optional<Json> clone_opt_value(const Json* value);

// {"oldValue", "newValue"}, each member present only when that side is.
Json change_record(std::optional<Json> old_value, std::optional<Json> new_value);

Json map_to_value(const std::vector<std::pair<std::string, Json>>& entries);

// An empty object with room for this many members.
Json object_with_room(size_t members);
// Adds a member whose key the object does not have yet (the caller knows it is new) after the
// others. Json's own insertion compares the key with every member first, which makes building a
// large object quadratic; its braced lists also build a two-element array of every member first.
void append_new_member(Json& object, std::string_view key, Json value);

// JavaScript-style reading of values.
bool is_truthy(const Json& value);
inline bool is_falsy(const Json& value) { return !is_truthy(value); }
double value_to_number(const Json& value);
Json number_to_value(double number);

// Number() of JavaScript, none for NaN: null and false 0, true 1, texts read as decimals after
// trimming (empty 0), [] 0, a one-element array its element's number, other arrays and objects none.
std::optional<double> json_to_number(const Json& value);

// (key, value) of an object in its order; an array's elements under "0", "1", ...; else nothing.
std::vector<std::pair<std::string, Json>> object_entries(const Json& value);

// Member of an object, or nullptr when the value is not an object or lacks the key.
const Json* json_member(const Json& object, std::string_view key);
// The member, or a null that lives for the program, for a reader that takes every member as
// optional.
const Json& json_member_or_null(const Json& object, std::string_view key);
// Member as a text, when it is one.
std::optional<std::string> json_string_member(const Json& object, std::string_view key);

uint64_t now_ms();

}  // namespace velmora
