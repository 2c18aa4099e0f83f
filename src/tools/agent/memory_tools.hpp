#pragma once
// The memory tools: search_memory, save_to_memory and remember_page. Each answers one text for
// the model, whatever happens; none fails.
#include <cstdint>
#include <optional>
#include <string>

#include "brain/memory/knowledge.hpp"
#include "shell/browser/page_bridge.hpp"
#include "tools/tool_registry.hpp"
#include "util/json.hpp"

namespace velmora {

struct AppState;

// Registers the three tools over this memory and, for remember_page, the tabs of `app`.
void add_memory_tools(ToolRegistry& tools, Memory& memory, AppState& app, PageRequestTiming page_timing = {});

// The query searched; limit: how many hits at most (none: the setting ragTopK decides).
Task<std::string> search_memory_tool(Memory& memory, std::string query, std::optional<uint64_t> limit, Json settings);

// The text saved as snippets under the title (none or blank: the start of the text).
Task<std::string> save_to_memory_tool(Memory& memory, std::string text, std::optional<std::string> title,
                                      Json settings);

// The active tab's readable text saved as snippets under the page's title and address.
Task<std::string> remember_page(Memory& memory, AppState& app, Json settings, PageRequestTiming timing = {});

// A clone of the first of the two that is present and truthy, else the JSON text "".
Json first_present_value(const Json* first, const Json* second);

}  // namespace velmora
