#pragma once
// How the node executors read values: numbers as a script's Number() reads them, texts of
// parameters, text order by UTF-16 code units, and the small texts the nodes build.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "workflows/nodes/expression_scope.hpp"

namespace velmora {

// Number() of JavaScript, none for NaN: null, false and the empty text 0, true 1; a text
// trimmed: "Infinity" with an optional sign, "0x"/"0X" and hexadecimal digits (none beyond 128
// bits), or a decimal made only of 0-9, +, -, ., e and E; an array of none or one element 0 or
// that element's number; anything else none.
std::optional<double> value_as_number(const Json& value);

// Absent or null: the empty text; a text itself; anything else its compact JSON.
std::string json_param_text(const std::optional<Json>& value);
std::string json_param_text(const Json* value);

// <0, 0 or >0 as the texts compare by UTF-16 code units, a prefix first (the order of a
// script's string comparison).
int compare_utf16(std::string_view a, std::string_view b);


// A node parameter: the member of `params`, null when absent (or when params is no object).
const Json& param_value(const Json& params, std::string_view key);
// Its text, or the empty text for every falsy value; and the same trimmed of Unicode white space.
std::string param_text(const Json& params, std::string_view key);
std::string param_trimmed(const Json& params, std::string_view key);
// The text of a truthy parameter, else the fallback.
std::string param_text_or(const Json& params, std::string_view key, std::string_view fallback);

// What a node passes on: its input, or an empty object for a null input.
Json input_or_empty_object(const ExpressionScope& scope);

// Milliseconds since 1970 in base 36 ("0" for time zero).
std::string base36(uint64_t n);
std::string now_base36();

}  // namespace velmora
