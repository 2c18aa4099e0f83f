#pragma once
// The local engine's one shared object: where its files are, and behind the engine lock the
// running server, the catalogue, the key, the status, the generation counter and the busy flag.
// What the pages see of it is the status payload (the command results and the "local-llm"
// event); what the model providers see is settings.local in the store.
//
// Lock order: the engine lock, then the store's area lock (inside persist_local_state); the
// engine lock is never held across a network request, a sleep, a process start or an event.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local_engine/catalogue.hpp"
#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"
#include "platform/net/http_client.hpp"
#include "platform/process/supervised_child.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

struct AppState;

struct EngineStatus {
    enum class State { idle, downloading, starting, running, error };
    State state = State::idle;
    std::string model_id;  // empty for idle
    uint64_t got = 0, total = 0;  // downloading
    uint16_t port = 0;            // running
    std::string message;          // error

    static EngineStatus idle() { return {}; }
    static EngineStatus downloading(std::string id, uint64_t got, uint64_t total) {
        return {State::downloading, std::move(id), got, total, 0, {}};
    }
    static EngineStatus starting(std::string id) { return {State::starting, std::move(id), 0, 0, 0, {}}; }
    static EngineStatus running(std::string id, uint16_t port) { return {State::running, std::move(id), 0, 0, port, {}}; }
    static EngineStatus error(std::string id, std::string message) {
        return {State::error, std::move(id), 0, 0, 0, std::move(message)};
    }
    bool is(State s) const { return state == s; }
};

std::string_view engine_state_text(EngineStatus::State state);

// A download task of one model, so that a newer download of the same model can ask it to give
// way and wait until it has (two tasks never write one part file).
struct DownloadClaim {
    explicit DownloadClaim(asio::any_io_executor ex) : give_way(ex), done(ex) {}
    uint64_t generation = 0;
    // Fired by a stop or a newer download: the task stops at once, files untouched.
    StopSignal give_way;
    StopSignal done;        // fired when the task has ended
};

// Everything behind the engine lock.
struct EngineFields {
    std::optional<SupervisedChild> process;
    std::vector<LocalModel> catalogue;
    bool catalogue_builtin = false;  // the catalogue is the list built into this program
    std::string api_key;
    EngineStatus status;
    uint64_t generation = 0;
    bool busy = false;
    // The download tasks still running, by model id (a superseded one may still run).
    std::map<std::string, std::shared_ptr<DownloadClaim>> downloads;
};

inline HttpClient::Options engine_http_options() {
    HttpClient::Options o;
    o.user_agent.clear();
    return o;
}

// What the engine's timing and surroundings are; tests shorten the waits and point the lookups
// elsewhere.
struct EngineOptions {
    // Where a "llama-runtime" folder is looked for, in order (the resource folder, then the
    // executable's folder).
    std::vector<std::filesystem::path> runtime_dirs;
    // The PATH searched for llama-server after them; unset: this program's PATH.
    std::optional<std::string> search_path;
    std::chrono::milliseconds health_timeout{3000};
    std::chrono::milliseconds health_pause{500};
    std::chrono::milliseconds ready_limit{240000};
    std::chrono::milliseconds watch_period{2000};
    std::chrono::milliseconds tail_wait{500};
    std::chrono::milliseconds chunk_wait{60000};
    std::chrono::milliseconds progress_every{200};
    std::chrono::milliseconds download_connect_timeout{15000};
    // From the request to the status line and headers of the answer.
    std::chrono::milliseconds download_head_timeout{15000};
    std::chrono::milliseconds refresh_timeout{6000};
    // Of the engine's clients (a test authority in test builds). They send no User-Agent: the
    // engine's requests carry only the headers each one sets.
    HttpClient::Options http = engine_http_options();
};

class LocalEngineState {
public:
    // models_dir, manifest_path and pid_path in data_dir; the engine empty and idle.
    LocalEngineState(AppState& app, Runtime& runtime, ChildRegistry& children, const std::filesystem::path& data_dir,
                     EngineOptions options = {});
    LocalEngineState(const LocalEngineState&) = delete;
    LocalEngineState& operator=(const LocalEngineState&) = delete;

    AppState& app;
    Runtime& runtime;
    ChildRegistry& children;
    const std::filesystem::path models_dir;
    const std::filesystem::path manifest_path;
    const std::filesystem::path pid_path;
    const EngineOptions options;

    AsyncMutex lock;      // the engine lock
    EngineFields fields;  // only under `lock`
    // The start, watcher, output and download tasks: cancelled and awaited at exit.
    TaskGroup tasks;
};

// "models/ID.gguf", "models/ID.ok", "models/ID.gguf.part".
std::filesystem::path model_gguf_path(const std::filesystem::path& models_dir, const LocalModel& model);
std::filesystem::path model_ok_path(const std::filesystem::path& models_dir, const LocalModel& model);
std::filesystem::path model_part_path(const std::filesystem::path& models_dir, const LocalModel& model);

// The model file exists and the marker holds the entry's digest (trimmed, lower-cased entry
// digest, marker compared as written). An entry whose digest is not known never counts.
bool model_downloaded(const LocalEngineState& state, const LocalModel& model);

const LocalModel* find_model(const EngineFields& fields, std::string_view id);

// The status payload; the caller holds the engine lock.
Json llama_status_json(const LocalEngineState& state, const EngineFields& fields);
// Takes the lock, builds the payload, releases it, then "local-llm" to every trusted page (no
// "seq").
Task<void> emit_llama_status(LocalEngineState& state);
// The payload under a fresh lock.
Task<Json> status_payload(LocalEngineState& state);

// settings.local = {modelId, port, running, apiKey}, in one read-modify-write of "settings"
// (a non-object settings starts over as {}); nothing on the store's change channel, and
// "storage-changed" (with "seq") when something changed. No model id: the stored one (when a
// text) is kept.
void persist_local_state(LocalEngineState& state, std::optional<std::string> model_id, uint16_t port, bool running,
                         const std::string& api_key);

// The catalogue file's entries, else the built-in ones (start-up loading; never writes the file).
std::vector<LocalModel> load_start_catalogue(const std::filesystem::path& manifest_path);

// Start-up: the stale pid file removed, the first catalogue installed, settings.local rewritten
// as not running. Call before any command can run.
void setup_local_engine(LocalEngineState& state);

// Exit, after the engine's tasks ended: without waiting for the lock, the server killed and its
// handle dropped (it is reaped with the program's other children), and the pid-file rule.
void stop_local_engine_at_exit(LocalEngineState& state);

// The commands local_status and local_delete.
Task<Result<Json>> local_status(std::shared_ptr<LocalEngineState> state);
Task<Result<Json>> local_delete(std::shared_ptr<LocalEngineState> state, std::string model_id);

inline constexpr std::string_view kEngineBusyText = "Another download or start is already in progress.";
inline constexpr std::string_view kModelNotInCatalogueText = "That model is not in the catalogue.";

}  // namespace velmora
