#include "tools/catalogue/tool_definition.hpp"

#include <utility>

namespace velmora {

Json tool_definition(std::string name, std::string description, Json parameters) {
    Json definition = Json::object();
    definition["name"] = std::move(name);
    definition["description"] = std::move(description);
    definition["parameters"] = std::move(parameters);
    return definition;
}

}  // namespace velmora
