#pragma once
// The local inference server (llama-server) as a child of this program: found in a
// "llama-runtime" folder or on PATH, started on 127.0.0.1 with a fresh key, asked for its health
// until it is ready, watched, and stopped. The key goes to the server in its environment
// (LLAMA_API_KEY), never on its command line, which every local user can read.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local_engine/engine_state.hpp"

namespace velmora {

inline constexpr uint64_t kEngineContextSize = 16384;
inline constexpr size_t kEngineTailLines = 40;
inline constexpr size_t kEngineMaxLine = 4096;

inline constexpr std::string_view kEngineNotFoundText =
    "this build of the app does not include the local engine — install the desktop installer from the download "
    "page to use local models. On Linux, put llama-server (from llama.cpp) on the PATH or in a llama-runtime "
    "folder beside AI Velmora.";

// In each runtime folder's "llama-runtime": "llama-server.exe", then "llama-server"; then
// "llama-server" in the absolute entries of `search_path`. The first executable regular file.
std::optional<std::filesystem::path> find_engine_executable(const std::vector<std::filesystem::path>& runtime_dirs,
                                                            const std::string& search_path);

// The server's arguments after the program (the key is not among them).
std::vector<std::string> engine_arguments(const std::filesystem::path& model_path, uint16_t port,
                                          uint64_t context_size);

// 64 lower-case hex digits: two version-4 UUIDs without their hyphens.
std::string new_engine_key();

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string exit_status_text(const ExitStatus& status);

// A free loopback port (bound to 127.0.0.1:0, then let go), or the system's reason.
Result<uint16_t> free_loopback_port();

// The commands.
Task<Result<Json>> local_start(std::shared_ptr<LocalEngineState> state, std::string model_id);
Task<Result<Json>> local_stop(std::shared_ptr<LocalEngineState> state);

// With the engine lock held: the generation moves on, the server is killed and dropped, the key
// and busy cleared, the status idle, settings.local not running, the pid file removed.
void stop_local_engine(LocalEngineState& state, EngineFields& fields);

// The start task and the watcher it leaves behind.
Task<void> start_local_engine(std::shared_ptr<LocalEngineState> state, LocalModel model, uint64_t generation,
                              uint64_t context_size);
Task<void> watch_local_engine(std::shared_ptr<LocalEngineState> state, uint64_t generation);
// Reads the server's standard output to its end, so that the pipe never fills.
Task<void> drain_engine_output(std::shared_ptr<asio::posix::stream_descriptor> pipe);

}  // namespace velmora
