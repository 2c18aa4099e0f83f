#pragma once
// The texts of values that scripts and the model's JavaScript-minded callers expect, in the forms
// String() takes here. Two number forms, said by the name:
//   - value_to_string…, js_string… write a number as a script's String() does: 3.0 is "3";
//   - json_to_js_string… keep the number's JSON text, as the model wrote it: 3.0 stays "3.0".
// And three ways with null or a missing value: empty, "null" or "undefined", also in the name.
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora {

// A double as String() writes it, but never with an exponent.
std::string number_to_text(double number);

// Script numbers. A null is empty, an array its elements' texts joined with "," (null elements
// empty), an object "[object Object]".
std::string value_to_string(const Json& value);
// The empty text for a missing or falsy value (null, false, 0, NaN, ""), else value_to_string.
std::string value_to_string_or_empty(const Json& value);
std::string value_to_string_or_empty(const Json* value);
// As value_to_string, but a null is "null".
std::string js_string(const Json& value);
// "undefined" for a missing or null value, else value_to_string.
std::string js_string_or_undefined(const Json* value);
inline std::string js_string_or_undefined(const Json& value) { return js_string_or_undefined(&value); }
// "undefined" when `value` is not an object or lacks `key`; else js_string of the member.
std::string field_to_js_string(const Json& value, std::string_view key);

// JSON numbers. A null is "null", an array its elements' texts joined with "," (null elements
// empty), an object "[object Object]".
std::string json_to_js_string(const Json& value);
// As json_to_js_string, but a null is "undefined".
std::string json_to_js_string_or_undefined(const Json& value);
// The empty text for a falsy value (null, false, 0, NaN, ""): false and 0 give "", not "false"
// or "0"; else json_to_js_string.
std::string json_to_js_string_or_empty(const Json& value);
// json_to_js_string_or_empty of each element of an array; nothing for any other value.
std::vector<std::string> json_to_js_strings_or_empty(const Json& value);

}  // namespace velmora
