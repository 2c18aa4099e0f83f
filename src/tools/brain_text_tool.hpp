#pragma once
// A tool whose body is a text function of the brain and the call's arguments. The registry it is
// added to belongs to the brain, so the tool holds the brain weakly; a call that comes while the
// program shuts down is answered so.
#include <memory>
#include <string>

#include "tools/tool_registry.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

using BrainTextTool = std::string (*)(Brain&, const Json&);

// The body runs when the call is awaited, like every other tool's.
ToolExecutor brain_text_tool(std::weak_ptr<Brain> brain, BrainTextTool body);

}  // namespace velmora
