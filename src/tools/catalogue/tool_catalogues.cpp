#include "tools/catalogue/tool_catalogues.hpp"

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log.hpp"
#include "tools/catalogue/catalogue_files.hpp"
#include "tools/catalogue/tool_definition.hpp"
#include "workflows/graphs/node_types.hpp"

namespace velmora {

namespace {

// Where the catalogue files ask for the node types of a workflow graph.
constexpr std::string_view kNodeTypesMarker = "@workflow_node_types";

// The order in which the model reads the browser list: the page and tab tools with the agent's
// own tools placed among them.
constexpr std::array<std::string_view, 39> kBrowserToolOrder = {
    // reading and operating the page, the tabs
    "read_page", "click", "fill", "select_option", "scroll", "navigate", "get_current_url", "open_tab", "list_tabs",
    "switch_tab", "close_tab",
    // the task list, saved step workflows, workflow graphs
    "get_tasks", "add_task", "complete_task", "delete_task", "get_workflows", "save_workflow", "run_workflow",
    "delete_workflow", "list_workflow_graphs", "save_workflow_graph", "run_workflow_graph", "delete_workflow_graph",
    // seeing and pointing, the page again
    "screenshot", "screenshot_elements", "move_mouse", "click_at", "upload_image", "find_text", "read_selection",
    "press_key", "wait", "go_back",
    // memory, the plan, sub-agents, long tasks
    "remember_page", "save_to_memory", "search_memory", "update_plan", "spawn_subagents", "start_long_task",
};

Json node_type_list() {
    Json list = Json::array();
    for (std::string_view type : workflow_node_types()) list.push_back(std::string(type));
    return list;
}

void fill_node_types(Json& schema) {
    if (schema.is_array()) {
        for (Json& element : schema) fill_node_types(element);
        return;
    }
    if (!schema.is_object()) return;
    for (auto item : schema.items()) {
        Json& value = item.value();
        if (item.key() == "enum" && value.is_string() && value.get_ref<const std::string&>() == kNodeTypesMarker)
            value = node_type_list();
        else
            fill_node_types(value);
    }
}

std::string description_text(const Json& description) {
    if (description.is_string()) return description.get<std::string>();
    std::string text;
    if (!description.is_array()) return text;
    for (size_t i = 0; i < description.size(); ++i) {
        if (i > 0) text += '\n';
        if (description[i].is_string()) text += description[i].get_ref<const std::string&>();
    }
    return text;
}

// The build checks the files' shape, so a failure here means a broken build; the model is then
// offered the other catalogues rather than none.
Json read_catalogue(std::string_view file) {
    Result<Json> parsed = parse_json(tool_catalogue_file(file));
    if (!parsed || !parsed->is_array()) {
        log_event("tools", "the built-in tool catalogue {} is unreadable: {}", file,
                  parsed ? std::string("not an array") : parsed.error());
        return Json::array();
    }
    Json definitions = Json::array();
    for (Json& entry : *parsed) {
        const std::optional<std::string> name = json_string_member(entry, "name");
        const Json* description = json_member(entry, "description");
        const Json* parameters = json_member(entry, "parameters");
        if (!name || !description || !parameters) continue;
        Json schema = *parameters;
        fill_node_types(schema);
        definitions.push_back(tool_definition(*name, description_text(*description), std::move(schema)));
    }
    return definitions;
}

const Json& browser_catalogue() {
    static const Json list = [] {
        std::map<std::string, Json, std::less<>> by_name;
        for (std::string_view file : {"page_tools.json", "agent_tools.json"})
            for (Json& definition : read_catalogue(file)) {
                std::string name = definition["name"].get<std::string>();
                by_name.emplace(std::move(name), std::move(definition));
            }
        Json ordered = Json::array();
        for (std::string_view name : kBrowserToolOrder)
            if (auto it = by_name.find(name); it != by_name.end()) ordered.push_back(it->second);
        return ordered;
    }();
    return list;
}

const Json& desktop_catalogue() {
    static const Json list = read_catalogue("desktop_tools.json");
    return list;
}

}  // namespace

// Copies: each caller owns its list and may filter or change it.
Json browser_tool_definitions() { return browser_catalogue(); }

Json desktop_tool_definitions() { return desktop_catalogue(); }

Json joined_tool_definitions(const Json& mcp_definitions) {
    Json joined = browser_catalogue();
    for (const Json& definition : desktop_catalogue()) joined.push_back(definition);
    if (mcp_definitions.is_array())
        for (const Json& definition : mcp_definitions) joined.push_back(definition);
    return joined;
}

}  // namespace velmora
