#include "local_engine/local_commands.hpp"

#include "local_engine/catalogue_refresh.hpp"
#include "local_engine/engine_process.hpp"
#include "local_engine/engine_state.hpp"
#include "local_engine/model_download.hpp"

namespace velmora {

namespace {

using EnginePtr = std::shared_ptr<LocalEngineState>;
using CallPtr = std::shared_ptr<CommandCall>;

Task<Result<Json>> status_command(EnginePtr engine, CallPtr) { co_return co_await local_status(std::move(engine)); }
Task<Result<Json>> delete_command(EnginePtr engine, CallPtr call) {
    co_return co_await local_delete(std::move(engine), call->text("modelId"));
}
Task<Result<Json>> start_command(EnginePtr engine, CallPtr call) {
    co_return co_await local_start(std::move(engine), call->text("modelId"));
}
Task<Result<Json>> stop_command(EnginePtr engine, CallPtr) { co_return co_await local_stop(std::move(engine)); }
Task<Result<Json>> download_command(EnginePtr engine, CallPtr call) {
    co_return co_await local_download(std::move(engine), call->text("modelId"));
}
Task<Result<Json>> refresh_command(EnginePtr engine, CallPtr) {
    co_return co_await local_manifest_refresh(std::move(engine));
}

template <auto Body>
AsyncHandler bound(const EnginePtr& engine) {
    return [engine](CallPtr call) { return Body(engine, std::move(call)); };
}

}  // namespace

void add_local_engine_commands(CommandTable& table, std::shared_ptr<LocalEngineState> engine) {
    const std::vector<ArgSpec> model_arg = {{"modelId", ArgType::Text}};
    table.add_async("local_status", {}, bound<status_command>(engine));
    table.add_async("local_delete", model_arg, bound<delete_command>(engine));
    table.add_async("local_start", model_arg, bound<start_command>(engine));
    table.add_async("local_stop", {}, bound<stop_command>(engine));
    table.add_async("local_download", model_arg, bound<download_command>(engine));
    table.add_async("local_manifest_refresh", {}, bound<refresh_command>(engine));
}

}  // namespace velmora
