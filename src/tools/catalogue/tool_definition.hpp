#pragma once
// A tool as the model sees it: {"name", "description", "parameters"}, in this order, because
// providers write the keys out as they stand and the model reads them in that order.
#include <string>

#include "util/json.hpp"

namespace velmora {

// Takes over the parameters value (a JSON Schema of the call's arguments).
Json tool_definition(std::string name, std::string description, Json parameters);

}  // namespace velmora
