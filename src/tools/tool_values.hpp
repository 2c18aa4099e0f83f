#pragma once
// The text and number of a tool argument, the way the tools' JavaScript-minded callers expect:
// the model writes arguments of any type, and every tool reads them with these same rules.
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velmora {

// String() of JavaScript with numbers in their JSON text: null "undefined", booleans, a text
// itself, an array its elements joined with "," (a null element empty), an object
// "[object Object]".
std::string value_to_js_string(const Json& value);
// The empty text for a missing or falsy value (null, false, 0, NaN, ""), else value_to_js_string:
// note that false and 0 give "", not "false" or "0".
std::string opt_value_to_js_string(const Json& value);
// opt_value_to_js_string of each element of an array; nothing for any other value.
std::vector<std::string> values_to_js_strings(const Json& value);
// Number() of the value rounded half up, 0 when not finite, clamped to 32 bits: screen and page
// coordinates.
int32_t value_to_int(const Json& value);
// Whether two values differ: integers and floating-point numbers never equal each other.
bool json_value_ne(const Json& a, const Json& b);

}  // namespace velmora
