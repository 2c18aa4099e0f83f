#include "tools/tool_executor.hpp"

#include <utility>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "settings/settings.hpp"
#include "shell/app_state.hpp"
#include "tools/system_gate.hpp"

namespace velmora {

Task<ToolOutput> execute_tool(std::shared_ptr<Brain> brain, std::string name, Json args, std::optional<Json> settings,
                              std::optional<Json> shown_args, ToolAsker asker) {
    if (!settings) settings = load_settings(*brain->app.store);
    const std::shared_ptr<const ToolRegistry> registry = brain->tool_registry.copy();

    if (registry && registry->mcp_route() && registry->mcp_route()->has_tool(name)) {
        Json arguments = is_truthy(args) ? std::move(args) : Json::object();
        auto call = registry->mcp_route()->call_tool(name, std::move(arguments));
        std::string text = co_await std::move(call);
        co_return ToolOutput{std::move(text), std::nullopt};
    }

    if (args.is_null()) args = Json::object();
    const ToolExecutor* executor = registry ? registry->find(name) : nullptr;
    if (!executor) co_return ToolOutput{fmt::format("Unknown tool: {}", name), std::nullopt};

    if (auto action = system_action_for(name, shown_args ? *shown_args : args)) {
        auto gate = gate_system_action(brain, std::move(*action), std::move(asker));
        std::optional<std::string> refusal = co_await std::move(gate);
        if (refusal) co_return ToolOutput{std::move(*refusal), std::nullopt};
    }
    auto run = (*executor)(std::move(args), std::move(*settings));
    co_return co_await std::move(run);
}

void set_tool_registry(Brain& brain, std::shared_ptr<const ToolRegistry> registry) {
    brain.tool_registry.with([&](std::shared_ptr<const ToolRegistry>& r) { r = std::move(registry); });
}

}  // namespace velmora
