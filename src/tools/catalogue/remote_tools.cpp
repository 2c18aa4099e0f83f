#include "tools/catalogue/remote_tools.hpp"

namespace velmora {

std::optional<RemoteToolEntry> next_remote_tool_def(Json::const_iterator& next, Json::const_iterator end) {
    while (next != end) {
        const Json& definition = *next;
        ++next;
        const std::optional<std::string> name = json_string_member(definition, "name");
        if (!name) continue;
        RemoteToolEntry entry;
        entry.name = *name;
        entry.description = json_string_member(definition, "description").value_or("");
        const Json* parameters = json_member(definition, "parameters");
        entry.input_schema = parameters ? *parameters : Json{{"type", "object"}};
        return entry;
    }
    return std::nullopt;
}

Json remote_tool_entry_json(const RemoteToolEntry& entry) {
    Json out = Json::object();
    out["name"] = entry.name;
    out["description"] = entry.description;
    out["input_schema"] = entry.input_schema;
    return out;
}

Json remote_tool_list(const Json& definitions) {
    Json list = Json::array();
    if (!definitions.is_array()) return list;
    auto next = definitions.cbegin();
    while (std::optional<RemoteToolEntry> entry = next_remote_tool_def(next, definitions.cend()))
        list.push_back(remote_tool_entry_json(*entry));
    return list;
}

}  // namespace velmora
