#include "local_engine/engine_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/random_id.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;

bool executable_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string system_error_text(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

void write_pid_file(const std::filesystem::path& path, pid_t pid) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << pid;
}

void remove_pid_file(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

Task<void> wait_tail_closed(const ChildErrorView& errors, std::chrono::milliseconds limit) {
    co_await (errors.wait_closed() || sleep_for(limit));
}

// Ends the start under the engine lock: ready (a port) or failed (a text). A superseded start
// changes nothing and leaves no watcher.
Task<void> finish_start(std::shared_ptr<LocalEngineState> state, const LocalModel& model, uint64_t generation,
                        std::optional<uint16_t> ready_port, const std::string& failure) {
    {
        auto guard = co_await state->lock.lock();
        EngineFields& f = state->fields;
        if (f.generation != generation) co_return;
        f.busy = false;
        if (ready_port) {
            f.status = EngineStatus::running(model.id, *ready_port);
            persist_local_state(*state, model.id, *ready_port, true, f.api_key);
        } else {
            if (f.process && !f.process->exit_status()) f.process->kill();
            f.process.reset();
            f.status = EngineStatus::error(model.id, failure);
            persist_local_state(*state, model.id, 0, false, "");
            remove_pid_file(state->pid_path);
        }
    }
    co_await emit_llama_status(*state);
    state->tasks.spawn("watching the local engine", watch_local_engine(state, generation));
}

}  // namespace

std::optional<std::filesystem::path> find_engine_executable(const std::vector<std::filesystem::path>& runtime_dirs,
                                                            const std::string& search_path) {
    for (const auto& dir : runtime_dirs) {
        for (const char* name : {"llama-server.exe", "llama-server"}) {
            const auto candidate = dir / "llama-runtime" / name;
            if (executable_file(candidate)) return candidate;
        }
    }
    for (size_t start = 0; start <= search_path.size();) {
        const size_t colon = search_path.find(':', start);
        const std::string dir = search_path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // A relative entry would depend on whatever the current folder happens to be.
        if (!dir.empty() && dir.front() == '/') {
            const auto candidate = std::filesystem::path(dir) / "llama-server";
            if (executable_file(candidate)) return candidate;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

std::vector<std::string> engine_arguments(const std::filesystem::path& model_path, uint16_t port,
                                          uint64_t context_size) {
    return {"-m",         model_path.string(), "--host",       "127.0.0.1", "--port",         std::to_string(port),
            "-c",         std::to_string(context_size), "--cache-type-k", "q8_0", "--cache-type-v", "q8_0",
            "--parallel", "1",                 "--jinja",      "--no-webui"};
}

std::string new_engine_key() {
    std::string key;
    for (int i = 0; i < 2; ++i)
        for (char c : new_uuid())
            if (c != '-') key += c;
    return key;
}

std::string exit_status_text(const ExitStatus& status) {
    if (status.signal == 0) return "exit status: " + std::to_string(status.code);
    std::string text = "signal: " + std::to_string(status.signal);
    if (const char* abbrev = ::sigabbrev_np(status.signal)) text += std::string(" (SIG") + abbrev + ")";
    if (status.core_dumped) text += " (core dumped)";
    return text;
}

Result<uint16_t> free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(system_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(system_error_text(e));
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(system_error_text(e));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

void stop_local_engine(LocalEngineState& state, EngineFields& f) {
    ++f.generation;
    // A download running now stops at once and keeps its part file for a resume.
    for (auto& [id, claim] : f.downloads) claim->give_way.fire();
    if (f.process) {
        if (!f.process->exit_status()) f.process->kill();
        f.process.reset();
    }
    f.api_key.clear();
    f.busy = false;
    f.status = EngineStatus::idle();
    persist_local_state(state, std::nullopt, 0, false, "");
    remove_pid_file(state.pid_path);
}

Task<Result<Json>> local_start(std::shared_ptr<LocalEngineState> state, std::string model_id) {
    {
        auto guard = co_await state->lock.lock();
        EngineFields& f = state->fields;
        if (f.busy) co_return fail(std::string(kEngineBusyText));
        if (f.status.is(EngineStatus::State::running)) {
            if (f.status.model_id == model_id) co_return llama_status_json(*state, f);
            stop_local_engine(*state, f);
        }
        const LocalModel* model = find_model(f, model_id);
        if (!model) co_return fail(std::string(kModelNotInCatalogueText));
        if (!model_downloaded(*state, *model)) co_return fail("Download this model first.");
        f.busy = true;
        const uint64_t generation = ++f.generation;
        f.status = EngineStatus::starting(model->id);
        state->tasks.spawn("starting the local engine",
                           start_local_engine(state, *model, generation, kEngineContextSize));
    }
    co_await emit_llama_status(*state);
    co_return co_await status_payload(*state);
}

Task<Result<Json>> local_stop(std::shared_ptr<LocalEngineState> state) {
    {
        auto guard = co_await state->lock.lock();
        stop_local_engine(*state, state->fields);
    }
    co_await emit_llama_status(*state);
    co_return co_await status_payload(*state);
}

Task<void> start_local_engine(std::shared_ptr<LocalEngineState> state, LocalModel model, uint64_t generation,
                              uint64_t context_size) {
    const EngineOptions& opt = state->options;
    const char* own_path = std::getenv("PATH");
    const std::string search_path = opt.search_path.value_or(own_path ? own_path : "");
    const auto executable = find_engine_executable(opt.runtime_dirs, search_path);
    if (!executable) {
        co_await finish_start(state, model, generation, std::nullopt, std::string(kEngineNotFoundText));
        co_return;
    }
    const auto port = free_loopback_port();
    if (!port) {
        co_await finish_start(state, model, generation, std::nullopt, "no free local port: " + port.error());
        co_return;
    }
    const std::string key = new_engine_key();
    ChildOptions options;
    options.program = executable->string();
    options.args = engine_arguments(model_gguf_path(state->models_dir, model), *port, context_size);
    options.working_dir = executable->parent_path().string();
    // llama-server reads LLAMA_API_KEY as its --api-key; /proc/PID/environ is readable by this
    // user only, unlike the command line.
    options.env = {{"LLAMA_API_KEY", key}};
    options.stdin_stream = ChildStream::null;
    options.stdout_stream = ChildStream::pipe;
    options.die_with_parent = true;
    ChildErrorLog log;
    log.tail_lines = kEngineTailLines;
    log.max_line = kEngineMaxLine;
    log.utf8_lossy = true;
    const auto executor = co_await asio::this_coro::executor;
    auto started = SupervisedChild::start(executor, state->children, std::move(options), std::move(log));
    if (!started) {
        co_await finish_start(state, model, generation, std::nullopt,
                              "could not start the local engine: " + started.error());
        co_return;
    }
    write_pid_file(state->pid_path, started->pid());
    if (auto* out = started->stdout_pipe()) {
        auto pipe = std::make_shared<asio::posix::stream_descriptor>(std::move(*out));
        state->tasks.spawn("reading the local engine's output", drain_engine_output(std::move(pipe)));
    }
    {
        auto guard = co_await state->lock.lock();
        EngineFields& f = state->fields;
        if (f.generation != generation) {
            started->kill();
            remove_pid_file(state->pid_path);
            co_return;
        }
        f.process.emplace(std::move(*started));
        f.api_key = key;
    }

    HttpClient::Options http_options = opt.http;
    auto client = HttpClient::create(http_options);
    if (!client) {
        co_await finish_start(state, model, generation, std::nullopt, client.error());
        co_return;
    }
    const std::string health = "http://127.0.0.1:" + std::to_string(*port) + "/health";
    const auto deadline = std::chrono::steady_clock::now() + opt.ready_limit;
    std::string failure;
    bool ready = false;
    for (;;) {
        std::optional<ExitStatus> ended;
        std::optional<ChildErrorView> errors;
        {
            auto guard = co_await state->lock.lock();
            EngineFields& f = state->fields;
            if (f.generation != generation) co_return;
            if (f.process) {
                ended = f.process->exit_status();
                if (ended) errors = f.process->error_view();
            }
        }
        if (ended) {
            // The standard-error pump may still hold the last lines: a short wait for its end,
            // outside the lock, then its tail.
            co_await wait_tail_closed(*errors, opt.tail_wait);
            const std::vector<std::string> tail = errors->tail();
            std::string joined;
            for (size_t i = 0; i < tail.size(); ++i) {
                if (i) joined += "\n";
                joined += tail[i];
            }
            failure = "the local engine exited (" + exit_status_text(*ended) + "). Last output:\n" + joined;
            break;
        }
        HttpRequest request;
        request.url = health;
        request.total_timeout = opt.health_timeout;
        request.proxy = std::string();
        auto answer = co_await (*client)->send(std::move(request));
        if (answer && answer->status() >= 200 && answer->status() <= 299) {
            ready = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            failure = "the model did not finish loading in time — this PC may be too slow or out of memory for it";
            break;
        }
        co_await sleep_for(opt.health_pause);
    }
    co_await finish_start(state, model, generation, ready ? std::optional<uint16_t>(*port) : std::nullopt, failure);
}

Task<void> watch_local_engine(std::shared_ptr<LocalEngineState> state, uint64_t generation) {
    for (;;) {
        co_await sleep_for(state->options.watch_period);
        {
            auto guard = co_await state->lock.lock();
            EngineFields& f = state->fields;
            if (f.generation != generation || !f.process) co_return;
            const auto ended = f.process->exit_status();
            if (!ended) continue;
            f.process.reset();
            const std::string id = f.status.is(EngineStatus::State::running) ? f.status.model_id : std::string();
            f.status = EngineStatus::error(id, "the local engine stopped unexpectedly (" + exit_status_text(*ended) + ")");
            persist_local_state(*state, id, 0, false, "");
            remove_pid_file(state->pid_path);
        }
        co_await emit_llama_status(*state);
        co_return;
    }
}

Task<void> drain_engine_output(std::shared_ptr<asio::posix::stream_descriptor> pipe) {
    std::array<char, 16 * 1024> buffer;
    for (;;) {
        boost::system::error_code ec;
        co_await pipe->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return;
    }
}

}  // namespace velmora
