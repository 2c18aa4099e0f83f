#include "app/tool_table.hpp"

namespace velmora {

std::shared_ptr<const ToolRegistry> build_tool_registry(const ToolOwners& owners) {
    auto registry = std::make_shared<ToolRegistry>();
    // One add_<module>_tools call per module that owns tools goes here, with `owners` in hand.
    (void)owners;
    return registry;
}

}  // namespace velmora
