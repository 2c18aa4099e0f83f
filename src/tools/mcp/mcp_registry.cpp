#include "tools/mcp/mcp_registry.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/brain_store.hpp"
#include "brain/router/port_router.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velmora {

namespace {

// String() of JavaScript, with numbers in plain decimal notation.
std::string js_text(const Json& value) { return value.is_null() ? std::string("null") : value_to_string(value); }

std::string content_item_text(const Json& item) {
    if (item.is_array()) return dump_json(item);
    if (!item.is_object()) return js_text(item);
    const auto type = json_string_member(item, "type");
    if (type == "text") {
        const Json* text = json_member(item, "text");
        return text && is_truthy(*text) ? js_text(*text) : std::string();
    }
    if (type == "image") return "[image omitted]";
    if (type == "resource") {
        if (const Json* resource = json_member(item, "resource"); resource && is_truthy(*resource)) {
            if (const Json* text = json_member(*resource, "text"); text && is_truthy(*text)) return js_text(*text);
            if (const Json* uri = json_member(*resource, "uri"); uri && is_truthy(*uri)) return js_text(*uri);
            return dump_json(*resource);
        }
    }
    return dump_json(item);
}

// The name itself when free, else the first of name_2, name_3, … that is, each cut so that the
// whole stays within the limit.
std::string unique_name(std::string base, const std::set<std::string, std::less<>>& taken) {
    if (!taken.contains(base)) return base;
    for (size_t n = 2;; ++n) {
        const std::string suffix = fmt::format("_{}", n);
        std::string candidate = base.substr(0, kMcpToolNameBytes - suffix.size()) + suffix;
        if (!taken.contains(candidate)) return candidate;
    }
}

}  // namespace

std::string sanitize_mcp_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        // Read leniently: a byte that begins no character by its bit pattern is one of its own.
        const size_t n = decode_utf8_at(text, 0, Utf8Reading::lenient).size;
        const char c = text[0];
        out += n == 1 && (is_ascii_alnum(c) || c == '-') ? c : '_';
        text.remove_prefix(n);
    }
    return out;
}

std::string mcp_tool_name(std::string_view server, std::string_view tool) {
    std::string name = fmt::format("mcp__{}__{}", sanitize_mcp_name(server), sanitize_mcp_name(tool));
    if (name.size() > kMcpToolNameBytes) name.resize(kMcpToolNameBytes);
    return name;
}

std::string mcp_result_text(const Json& result) {
    if (result.is_null()) return "(no result)";
    if (result.is_string()) return result.get<std::string>();
    std::string joined;
    if (const Json* content = json_member(result, "content"); content && content->is_array()) {
        bool first = true;
        for (const Json& item : *content) {
            if (!first) joined += '\n';
            first = false;
            joined += content_item_text(item);
        }
    }
    std::string text(trim_unicode(joined));
    if (text.empty()) text = dump_json(result);
    const Json* is_error = json_member(result, "isError");
    if (is_error && is_truthy(*is_error)) return "MCP tool error: " + text;
    return text;
}

McpRegistration mcp_registration(const Json& tool_records) {
    McpRegistration out;
    if (!tool_records.is_array()) return out;
    std::set<std::string, std::less<>> taken;
    for (const Json& record : tool_records) {
        const std::string server_id = json_string_member(record, "serverId").value_or("");
        const std::string server_name = json_string_member(record, "serverName").value_or(server_id);
        const std::string tool = json_string_member(record, "name").value_or("");
        const std::string description = json_string_member(record, "description").value_or("");
        const Json* schema = json_member(record, "inputSchema");

        std::string name = unique_name(mcp_tool_name(server_id, tool), taken);
        taken.insert(name);
        out.exposed.insert_or_assign(name, McpToolTarget{server_id, tool});

        const std::string offered = fmt::format("[MCP: {}] {}", server_name, description);
        Json definition = Json::object();
        definition["name"] = name;
        definition["description"] = std::string(utf8_prefix(offered, kMcpDescriptionChars));
        definition["parameters"] = schema ? *schema : Json::object();
        out.definitions.push_back(std::move(definition));

        Json item = Json::object();
        item["name"] = std::move(name);
        item["server"] = server_name;
        item["tool"] = tool;
        item["description"] = description;
        item["schema"] = schema ? *schema : Json::object();
        out.panel_list.push_back(std::move(item));
    }
    return out;
}

bool McpToolRegistry::has_tool(std::string_view exposed_name) const {
    return current_.with([&](const McpRegistration& r) { return r.exposed.find(exposed_name) != r.exposed.end(); });
}

std::optional<McpToolTarget> McpToolRegistry::target(std::string_view exposed_name) const {
    return current_.with([&](const McpRegistration& r) -> std::optional<McpToolTarget> {
        auto it = r.exposed.find(exposed_name);
        if (it == r.exposed.end()) return std::nullopt;
        return it->second;
    });
}

Json McpToolRegistry::definitions() const {
    return current_.with([](const McpRegistration& r) { return r.definitions; });
}

Json McpToolRegistry::panel_list() const {
    return current_.with([](const McpRegistration& r) { return r.panel_list; });
}

Task<bool> register_mcp_tools(McpSnapshot snapshot, std::shared_ptr<Brain> brain,
                              std::shared_ptr<McpToolRegistry> registry) {
    McpRegistration next = mcp_registration(snapshot.tools);
    auto guard = co_await registry->publishing_.lock();
    if (snapshot.seq < registry->applied_) co_return false;
    registry->applied_ = snapshot.seq;
    registry->current_.with([&](McpRegistration& r) { r = std::move(next); });
    store_set(*brain, "mcpStatus", std::move(snapshot.status));
    refresh_router_mcp_tools(*brain);
    co_return true;
}

}  // namespace velmora
