#include "tools/brain_text_tool.hpp"

#include <optional>
#include <utility>

namespace velmora {

namespace {

Task<ToolOutput> run_brain_text_tool(BrainTextTool body, std::weak_ptr<Brain> weak, Json args) {
    auto brain = weak.lock();
    if (!brain) co_return ToolOutput{"The program is shutting down.", std::nullopt};
    co_return ToolOutput{body(*brain, args), std::nullopt};
}

}  // namespace

ToolExecutor brain_text_tool(std::weak_ptr<Brain> brain, BrainTextTool body) {
    return [body, brain = std::move(brain)](Json args, Json) { return run_brain_text_tool(body, brain, std::move(args)); };
}

}  // namespace velmora
