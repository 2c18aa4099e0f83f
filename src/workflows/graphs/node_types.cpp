#include "workflows/graphs/node_types.hpp"

#include <algorithm>

#include "workflows/nodes/node_table.hpp"

namespace velmora {

const std::vector<std::string_view>& workflow_node_types() {
    static const std::vector<std::string_view> types = [] {
        std::vector<std::string_view> keys;
        for (const NodeTypeRow& row : node_table()) keys.push_back(row.type);
        return keys;
    }();
    return types;
}

bool is_workflow_node_type(std::string_view type) {
    const std::vector<std::string_view>& types = workflow_node_types();
    return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace velmora
