#include "brain/turn/model_calls.hpp"

#include "brain/brain.hpp"
#include "providers/call_model.hpp"

namespace velmora {

namespace {

Task<Result<std::string>> call_for_title(std::shared_ptr<Brain> brain, Json settings, std::string system,
                                         Json messages) {
    ModelRequest request{brain->providers, std::move(settings), std::move(messages), Json::array(), std::move(system),
                         nullptr};
    auto reply = co_await call_model(request);
    if (!reply) co_return fail(failure_text(reply.error()));
    co_return std::move(reply->text);
}

}  // namespace

TitleModelCall title_model_call(std::shared_ptr<Brain> brain) {
    return [brain = std::move(brain)](Json settings, std::string system, Json messages) {
        return call_for_title(brain, std::move(settings), std::move(system), std::move(messages));
    };
}

}  // namespace velmora
