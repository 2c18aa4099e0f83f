#include "tools/tool_values.hpp"

#include <cmath>
#include <limits>

namespace velmora {

std::string value_to_js_string(const Json& value) {
    return value.is_null() ? "undefined" : json_to_js_string(value);
}

std::string opt_value_to_js_string(const Json& value) {
    if (is_falsy(value)) return "";
    return value_to_js_string(value);
}

std::vector<std::string> values_to_js_strings(const Json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    out.reserve(value.size());
    for (const Json& e : value) out.push_back(opt_value_to_js_string(e));
    return out;
}

int32_t value_to_int(const Json& value) {
    const double x = value_to_number(value);
    if (!std::isfinite(x)) return 0;
    const double r = std::floor(x + 0.5);
    if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(r);
}

bool json_value_ne(const Json& a, const Json& b) { return !json_equal(a, b); }

}  // namespace velmora
