// The webhook server under load: ab (apache2-utils) sends 20,000 requests at concurrency 32 to a
// path without a route, once against our server (after 100 silent connections were opened to
// it, which its connection limit has to shed) and once against a bare Beast server on the same
// runtime that gives the same 404 reply with Connection: close. Prints one line:
//   webhook_load <ratio> requests per second of ours over the bare server (…; goal >= 0.7)
// Without ab it says so and ends without a ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "brain/brain.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/ui_queue.hpp"
#include "platform/web/view_host.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "shell/store/store_file.hpp"
#include "workflows/run/run_loop.hpp"
#include "workflows/nodes/script_client.hpp"
#include "workflows/triggers/webhook_requests.hpp"
#include "workflows/triggers/workflow_triggers.hpp"
#include "bench_support.hpp"

using namespace velmora;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr int kRequests = 20000;
constexpr int kConcurrency = 32;
constexpr int kSilent = 100;
constexpr int kRuns = 5;

uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

int connect_silent(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
}

// The baseline: one task a connection, one request read by Beast, the same reply bytes.
Task<void> bare_connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    const std::string reply = write_http_response(404, "Not Found", Json{{"ok", false}});
    co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

Task<void> bare_server(std::shared_ptr<tcp::acceptor> acceptor, asio::any_io_executor executor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(asio::make_strand(executor), bare_connection(std::move(socket)), asio::detached);
    }
}

// ab's requests per second, or none when it failed.
std::optional<double> ab_rate(uint16_t port, int requests) {
    const std::string command = "ab -q -n " + std::to_string(requests) + " -c " + std::to_string(kConcurrency) +
                                " http://127.0.0.1:" + std::to_string(port) + "/nothing 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    const size_t at = out.find("Requests per second:");
    if (at == std::string::npos) {
        std::fprintf(stderr, "%s\n", out.c_str());
        return std::nullopt;
    }
    return std::strtod(out.c_str() + at + 20, nullptr);
}

}  // namespace

int main() {
    if (std::system("command -v ab >/dev/null 2>&1") != 0) {
        std::printf("webhook_load skipped: ab (apache2-utils) is not installed; scripts/install-deps installs it\n");
        return 0;
    }
    const auto folder = bench::make_bench_folder();
    if (!folder) return 1;
    const fs::path dir = *folder;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    int status = 0;
    {
        Runtime runtime(4, 2);
        UiQueue ui(context);
        NoViews views;
        OpenedStore opened = open_store(runtime.executor(), StoreOpenOptions{dir, std::nullopt, nullptr});
        AppState app(dir, opened.store, ui, views);
        auto brain = std::make_shared<Brain>(app, runtime);
        ChildRegistry children;
        ScriptClient scripts(runtime.executor(), children);
        const GraphRunServices services{scripts};
        ProgramWorkflowTriggers triggers(services);

        const uint16_t ours = free_port();
        opened.store->store_write_area(
            "local", Json{{"settings", Json{{"workflowHookPort", ours}}},
                          {"workflowGraphs",
                           Json::array({Json{{"id", "g"},
                                             {"nodes", Json::array({Json{{"id", "w"},
                                                                         {"type", "trigger.webhook"},
                                                                         {"params", {{"path", "hook"}}}}})}}})}});
        asio::co_spawn(asio::make_strand(runtime.executor()), triggers.register_webhook_triggers(brain), asio::use_future)
            .get();

        auto acceptor = std::make_shared<tcp::acceptor>(runtime.executor(),
                                                        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        const uint16_t bare = acceptor->local_endpoint().port();
        asio::co_spawn(asio::make_strand(runtime.executor()), bare_server(acceptor, runtime.executor()), asio::detached);

        std::vector<int> silent;
        for (int i = 0; i < kSilent; ++i) silent.push_back(connect_silent(ours));
        // A short run of each first, so neither side pays for warming up.
        ab_rate(bare, 1000);
        ab_rate(ours, 1000);
        // Five runs of each, taken in turn.
        std::vector<double> bare_rates, our_rates, ratios;
        for (int run = 0; run < kRuns; ++run) {
            const auto b = ab_rate(bare, kRequests);
            const auto o = ab_rate(ours, kRequests);
            if (!b || !o || *b <= 0) break;
            bare_rates.push_back(*b);
            our_rates.push_back(*o);
            ratios.push_back(*o / *b);
        }
        const bool measured = ratios.size() == static_cast<size_t>(kRuns);
        const std::optional<double> bare_rate =
            measured ? std::optional<double>(bench::spread_of(bare_rates).median) : std::nullopt;
        const std::optional<double> our_rate =
            measured ? std::optional<double>(bench::spread_of(our_rates).median) : std::nullopt;
        if (measured) bench::print_row("webhook_load: requests per second of ours / bare Beast", ratios, ">= 0.9");
        if (bare_rate && our_rate && *bare_rate > 0) {
            std::printf(
                "webhook_load %.2f requests per second of ours over a bare Beast server (%.0f against %.0f; %d "
                "requests at concurrency %d, %d silent connections opened first; medians of %d runs each; goal >= 0.9)\n",
                *our_rate / *bare_rate, *our_rate, *bare_rate, kRequests, kConcurrency, kSilent, kRuns);
        } else {
            std::printf("webhook_load failed: ab gave no rate\n");
            status = 1;
        }
        for (int fd : silent) ::close(fd);
        asio::post(runtime.executor(), [acceptor] {
            boost::system::error_code ec;
            acceptor->close(ec);
        });
        triggers.stop_all();
        brain->tasks.cancel_all();
        brain->tasks.wait_all(std::chrono::seconds(2));
        runtime.shutdown();
        opened.writer->stop();
        bench::run_ui(context);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
