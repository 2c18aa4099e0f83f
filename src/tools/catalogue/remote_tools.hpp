#pragma once
// The tool list offered to the account cloud when it asks which tools this computer has: every
// definition with a text name, as {"name", "description", "input_schema"}, unfiltered and in the
// order given.
#include <optional>
#include <string>

#include "util/json.hpp"

namespace velmora {

struct RemoteToolEntry {
    std::string name;
    std::string description;  // empty when the definition's is missing or not a text
    Json input_schema;        // the definition's "parameters" whatever it holds (null too), else {"type": "object"}
};

// One step of the conversion: the entry of the next definition that has a text "name", skipping
// the others; none at the end. `next` is left after the definition converted.
std::optional<RemoteToolEntry> next_remote_tool_def(Json::const_iterator& next, Json::const_iterator end);

// {"name", "description", "input_schema"}, in this order.
Json remote_tool_entry_json(const RemoteToolEntry& entry);

// Every entry of a definition list, as the cloud's "tools" array; not an array gives [].
Json remote_tool_list(const Json& definitions);

}  // namespace velmora
