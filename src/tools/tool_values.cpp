#include "tools/tool_values.hpp"

#include <cmath>
#include <limits>

namespace velmora {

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
