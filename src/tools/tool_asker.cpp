#include "tools/tool_asker.hpp"

#include <utility>

#include "brain/confirmations.hpp"

namespace velmora {

Task<ConfirmAnswer> ask_about_tool(std::shared_ptr<Brain> brain, ToolAsker asker, Json action, std::string host,
                                   ConfirmOrigin origin) {
    if (asker) {
        auto question = asker(std::move(action), std::move(host), origin);
        co_return co_await std::move(question);
    }
    auto question = confirm_prompt(std::move(brain), std::move(action), std::move(host), origin);
    co_return co_await std::move(question);
}

}  // namespace velmora
