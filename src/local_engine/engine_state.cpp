#include "local_engine/engine_state.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "local_engine/pid_file.hpp"
#include "shell/app_state.hpp"
#include "shell/events/event_bus.hpp"
#include "shell/events/storage_events.hpp"
#include "shell/store/store.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buf.str();
}

Json model_json(const LocalEngineState& state, const EngineFields& fields, const LocalModel& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["name"] = m.name;
    j["desc"] = m.desc;
    j["size"] = m.size;
    j["minRamGb"] = m.min_ram_gb;
    j["downloaded"] = model_downloaded(state, m);
    j["running"] = fields.status.is(EngineStatus::State::running) && fields.status.model_id == m.id;
    return j;
}

}  // namespace

std::string_view engine_state_text(EngineStatus::State state) {
    switch (state) {
        case EngineStatus::State::idle: return "idle";
        case EngineStatus::State::downloading: return "downloading";
        case EngineStatus::State::starting: return "starting";
        case EngineStatus::State::running: return "running";
        case EngineStatus::State::error: return "error";
    }
    return "idle";
}

LocalEngineState::LocalEngineState(AppState& app, Runtime& runtime, ChildRegistry& children,
                                   const std::filesystem::path& data_dir, EngineOptions opts)
    : app(app),
      runtime(runtime),
      children(children),
      models_dir(data_dir / "models"),
      manifest_path(data_dir / "local-models-manifest.json"),
      pid_path(engine_pid_file(data_dir)),
      options(std::move(opts)),
      lock(runtime.executor()),
      tasks(runtime.executor(), "local engine") {}

std::filesystem::path model_gguf_path(const std::filesystem::path& models_dir, const LocalModel& model) {
    return models_dir / (model.id + ".gguf");
}
std::filesystem::path model_ok_path(const std::filesystem::path& models_dir, const LocalModel& model) {
    return models_dir / (model.id + ".ok");
}
std::filesystem::path model_part_path(const std::filesystem::path& models_dir, const LocalModel& model) {
    return models_dir / (model.id + ".gguf.part");
}

bool model_downloaded(const LocalEngineState& state, const LocalModel& model) {
    if (!digest_is_known(model.sha256)) return false;
    std::error_code ec;
    (void)std::filesystem::status(model_gguf_path(state.models_dir, model), ec);
    if (ec) return false;
    const auto marker = read_whole_file(model_ok_path(state.models_dir, model));
    if (!marker || !is_valid_utf8(*marker)) return false;
    return trim_unicode(*marker) == ascii_lower(model.sha256);
}

const LocalModel* find_model(const EngineFields& fields, std::string_view id) {
    for (const auto& m : fields.catalogue)
        if (m.id == id) return &m;
    return nullptr;
}

Json llama_status_json(const LocalEngineState& state, const EngineFields& fields) {
    using S = EngineStatus::State;
    const EngineStatus& st = fields.status;
    Json j = Json::object();
    j["state"] = std::string(engine_state_text(st.state));
    j["modelId"] = st.is(S::idle) ? std::string() : st.model_id;
    j["port"] = st.is(S::running) ? st.port : 0;
    j["apiKey"] = st.is(S::running) ? fields.api_key : std::string();
    j["error"] = st.is(S::error) ? st.message : std::string();
    Json progress = Json::object();
    progress["got"] = st.is(S::downloading) ? st.got : 0;
    progress["total"] = st.is(S::downloading) ? st.total : 0;
    j["progress"] = std::move(progress);
    Json models = Json::array();
    for (const auto& m : fields.catalogue) models.push_back(model_json(state, fields, m));
    j["models"] = std::move(models);
    return j;
}

Task<Json> status_payload(LocalEngineState& state) {
    auto guard = co_await state.lock.lock();
    co_return llama_status_json(state, state.fields);
}

Task<void> emit_llama_status(LocalEngineState& state) {
    Json payload = co_await status_payload(state);
    emit_direct_all(state.app.bus, "local-llm", std::move(payload));
}

void persist_local_state(LocalEngineState& state, std::optional<std::string> model_id, uint16_t port, bool running,
                         const std::string& api_key) {
    const Json changes = state.app.store->store_update_unannounced("settings", [&](std::optional<Json> current) {
        Json settings = current && current->is_object() ? std::move(*current) : Json::object();
        std::string id;
        if (model_id) {
            id = *model_id;
        } else if (const Json* local = json_member(settings, "local"); local && local->is_object()) {
            id = json_string_member(*local, "modelId").value_or("");
        }
        Json local = Json::object();
        local["modelId"] = id;
        local["port"] = port;
        local["running"] = running;
        local["apiKey"] = api_key;
        settings["local"] = std::move(local);
        return std::optional<Json>(std::move(settings));
    });
    notify_storage_changed(state.app, "local", changes);
}

std::vector<LocalModel> load_start_catalogue(const std::filesystem::path& manifest_path) {
    std::string text = read_whole_file(manifest_path).value_or("");
    if (!is_valid_utf8(text)) text.clear();
    auto models = parse_local_manifest(text);
    if (models.empty()) models = parse_local_manifest(builtin_catalogue_text());
    return models;
}

void setup_local_engine(LocalEngineState& state) {
    // A pid file left by an earlier run names no process of ours any more; nothing is signalled.
    std::error_code ec;
    if (read_whole_file(state.pid_path)) std::filesystem::remove(state.pid_path, ec);
    auto catalogue = load_start_catalogue(state.manifest_path);
    // Nothing else holds the lock before the commands exist.
    auto guard = state.lock.try_lock();
    state.fields.catalogue_builtin = catalogue == parse_local_manifest(builtin_catalogue_text());
    state.fields.catalogue = std::move(catalogue);
    persist_local_state(state, std::nullopt, 0, false, "");
}

void stop_local_engine_at_exit(LocalEngineState& state) {
    const bool holds_number = pid_file_holds_number(state.pid_path);
    std::error_code ec;
    auto guard = state.lock.try_lock();
    if (guard && state.fields.process) {
        if (!state.fields.process->exit_status()) state.fields.process->kill();
        state.fields.process.reset();
        std::filesystem::remove(state.pid_path, ec);
        return;
    }
    if (holds_number) std::filesystem::remove(state.pid_path, ec);
}

Task<Result<Json>> local_status(std::shared_ptr<LocalEngineState> state) { co_return co_await status_payload(*state); }

Task<Result<Json>> local_delete(std::shared_ptr<LocalEngineState> state, std::string model_id) {
    {
        auto guard = co_await state->lock.lock();
        EngineFields& f = state->fields;
        if (f.busy) co_return fail(std::string(kEngineBusyText));
        if (f.status.is(EngineStatus::State::running) && f.status.model_id == model_id)
            co_return fail("Stop this model before deleting it.");
        const LocalModel* model = find_model(f, model_id);
        if (!model) co_return fail(std::string(kModelNotInCatalogueText));
        std::error_code ec;
        std::filesystem::remove(model_gguf_path(state->models_dir, *model), ec);
        std::filesystem::remove(model_ok_path(state->models_dir, *model), ec);
        std::filesystem::remove(model_part_path(state->models_dir, *model), ec);
    }
    co_await emit_llama_status(*state);
    co_return co_await status_payload(*state);
}

}  // namespace velmora
