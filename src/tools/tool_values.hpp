#pragma once
// The number of a tool argument, the way the tools' JavaScript-minded callers expect: the model
// writes arguments of any type, and every tool reads them with these same rules (their texts
// with util/js_string's JSON-number forms).
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velmora {

// Number() of the value rounded half up, 0 when not finite, clamped to 32 bits: screen and page
// coordinates.
int32_t value_to_int(const Json& value);
// Whether two values differ: integers and floating-point numbers never equal each other.
bool json_value_ne(const Json& a, const Json& b);

}  // namespace velmora
