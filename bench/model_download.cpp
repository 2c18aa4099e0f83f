// A 512 MiB model file from a loopback server through the download task (stream, hash, write)
// against `curl -s URL | tee FILE | sha256sum`, which does the same three things once. Run
// inside tests/harness/with-session: tests/harness/with-session build/test/bench/bench_model_download
// Prints one line:
//   model_download <our bytes per second / the pipeline's> (goal >= 0.8)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <glib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "local_engine/engine_state.hpp"
#include "local_engine/model_download.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/ui_queue.hpp"
#include "platform/process/supervised_child.hpp"
#include "platform/web/view_host.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/sha256.hpp"
#include "bench_support.hpp"

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFileBytes = size_t{512} << 20;

std::string file_bytes() {
    std::string s(kFileBytes, '\0');
    std::mt19937_64 gen(5);
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
        const uint64_t v = gen();
        std::memcpy(s.data() + i, &v, 8);
    }
    return s;
}

// Answers every GET with the whole file, one connection at a time.
class FileServer {
public:
    explicit FileServer(const std::string& bytes) : bytes_(bytes) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FileServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.gguf"; }

private:
    void run() {
        while (!stopping_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                      std::to_string(bytes_.size()) + "\r\nConnection: close\r\n\r\n";
            send_all(c, reply.data(), reply.size());
            send_all(c, bytes_.data(), bytes_.size());
            ::close(c);
        }
    }
    static void send_all(int fd, const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return;
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

    const std::string& bytes_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::optional<double> pipeline_seconds(const std::string& url, const fs::path& file) {
    const std::string command = "curl -s " + url + " | tee " + file.string() + " | sha256sum > /dev/null";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::optional<double> download_seconds(Runtime& runtime, const std::shared_ptr<LocalEngineState>& engine,
                                       const LocalModel& model) {
    std::error_code ec;
    fs::remove_all(engine->models_dir, ec);
    const auto start = Clock::now();
    auto started = asio::co_spawn(asio::make_strand(runtime.context()), local_download(engine, model.id), asio::use_future)
                       .get();
    if (!started) return std::nullopt;
    for (;;) {
        const Json status =
            asio::co_spawn(asio::make_strand(runtime.context()), status_payload(*engine), asio::use_future).get();
        if (status["state"] == "idle") break;
        if (status["state"] == "error") {
            std::fprintf(stderr, "download failed: %s\n", status["error"].get<std::string>().c_str());
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    if (std::system("command -v curl >/dev/null 2>&1 && command -v sha256sum >/dev/null 2>&1") != 0) {
        std::printf("model_download skipped: curl or sha256sum is not installed\n");
        return 0;
    }
    const auto folder = bench::make_bench_folder();
    if (!folder) return 1;
    const std::string bytes = file_bytes();
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    int status = 0;
    {
        FileServer server(bytes);
        Runtime runtime(4, 2);
        UiQueue ui(context);
        NoViews views;
        auto store = std::make_shared<Store>(runtime.executor(), StoreArea{}, StoreArea{});
        AppState app(*folder, store, ui, views);
        ChildRegistry children;
        auto engine = std::make_shared<LocalEngineState>(app, runtime, children, *folder / "data");
        LocalModel model;
        model.id = "bench";
        model.name = "Bench";
        model.size = bytes.size();
        model.url = server.url();
        model.sha256 = sha256_hex(bytes);
        {
            auto guard = engine->lock.try_lock();
            engine->fields.catalogue = {model};
        }
        std::optional<double> ours, theirs;
        // Each twice, the faster run counting, so neither side pays alone for a cold cache.
        for (int round = 0; round < 2; ++round) {
            if (auto t = pipeline_seconds(server.url(), *folder / "pipeline.gguf"); t && (!theirs || *t < *theirs))
                theirs = t;
            if (auto t = download_seconds(runtime, engine, model); t && (!ours || *t < *ours)) ours = t;
            bench::run_ui(context);
        }
        if (ours && theirs) {
            const double mb = static_cast<double>(bytes.size()) / (1 << 20);
            std::printf("model_download %.2f of the pipeline's bytes per second (%.0f MiB/s against %.0f MiB/s for "
                        "curl | tee | sha256sum, 512 MiB from 127.0.0.1; goal >= 0.8)\n",
                        *theirs / *ours, mb / *ours, mb / *theirs);
        } else {
            std::printf("model_download failed: one side did not finish\n");
            status = 1;
        }
        engine->tasks.cancel_all();
        engine->tasks.wait_all(std::chrono::seconds(5));
        runtime.shutdown();
    }
    std::error_code ec;
    fs::remove_all(*folder, ec);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return status;
}
