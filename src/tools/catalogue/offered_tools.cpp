#include "tools/catalogue/offered_tools.hpp"

#include <string>

namespace velmora {

Json offered_tool_definitions(const Json& definitions, const PermissionRules& rules, ToolRunKind run) {
    Json offered = Json::array();
    if (!definitions.is_array()) return offered;
    for (const Json& definition : definitions) {
        const std::string name = json_string_member(definition, "name").value_or("");
        if (run == ToolRunKind::subagent && name == "spawn_subagents") continue;
        if (evaluate_permission(rules, name)) continue;
        offered.push_back(definition);
    }
    return offered;
}

}  // namespace velmora
