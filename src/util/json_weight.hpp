#pragma once
// Roughly how many bytes a JSON value holds in memory: what a bound on queued values counts.
#include <cstddef>

#include "util/json.hpp"

namespace velmora {

// Texts, keys and a little for every node; one walk over the value.
size_t json_weight(const Json& value);

}  // namespace velmora
