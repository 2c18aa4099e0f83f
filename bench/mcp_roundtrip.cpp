// MCP round trips over stdio: 10,000 sequential "tools/call" requests through mcp_request to the
// test fixture server (its request line written, the reply read by the connection's reader
// task and handed over by id), against the least any client must do with the same server: a
// blocking loop that writes the same line to its input and parses the reply line from its output.
// Prints one line: mcp_request's time over the loop's (goal <= 2.0).
// Usage: bench_mcp_roundtrip <path of fake_mcp_server>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"
#include "platform/net/http_client.hpp"
#include "platform/process/child_process.hpp"
#include "tools/mcp/json_rpc.hpp"
#include "tools/mcp/mcp_connection.hpp"
#include "bench_support.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 10000;
constexpr int kRuns = 5;

Json echo_params() {
    Json params = Json::object();
    params["name"] = "echo";
    params["arguments"] = Json{{"text", "ping"}};
    return params;
}

// What the connection needs of a registry: a home for its reader tasks.
class BenchHost final : public McpConnectionHost {
public:
    explicit BenchHost(asio::any_io_executor executor) : tasks_(std::move(executor), "bench") {}
    void spawn_task(std::string name, Task<void> task) override { tasks_.spawn(std::move(name), std::move(task)); }
    void status_changed() override {}
    TaskGroup& tasks() { return tasks_; }

private:
    TaskGroup tasks_;
};

Task<int> connected_calls(std::shared_ptr<McpConnection> connection, int calls) {
    int right = 0;
    for (int i = 0; i < calls; ++i) {
        auto reply = co_await mcp_request(connection, "tools/call", echo_params(), std::chrono::seconds(30));
        if (reply && (*reply)["content"][0]["text"] == "ping") ++right;
    }
    co_return right;
}

double through_mcp_request(Runtime& rt, const std::string& server, int& right) {
    auto host = std::make_shared<BenchHost>(rt.executor());
    ChildRegistry children;
    Json config = Json::object();
    config["command"] = server;
    auto connection = std::make_shared<McpConnection>("bench", "", config, rt.executor(), nullptr, host, children);
    asio::co_spawn(asio::make_strand(rt.context()), mcp_connect(connection), asio::use_future).get();
    if (connection->state.copy().status != "ready") {
        std::printf("mcp_roundtrip: the server did not start: %s\n", connection->state.copy().error.c_str());
        std::exit(1);
    }
    const auto t0 = Clock::now();
    right = asio::co_spawn(asio::make_strand(rt.context()), connected_calls(connection, kCalls), asio::use_future).get();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    asio::co_spawn(asio::make_strand(rt.context()), close_mcp_connection(connection), asio::use_future).get();
    host->tasks().wait_all(std::chrono::seconds(5));
    return seconds;
}

// The baseline: plain blocking writes and reads on the pipes, one reply line parsed per call.
double blocking_loop(Runtime& rt, const std::string& server, int& right) {
    ChildOptions options;
    options.program = server;
    options.stdin_stream = options.stdout_stream = options.stderr_stream = ChildStream::pipe;
    auto child = ChildProcess::start(rt.executor(), options);
    if (!child) {
        std::printf("mcp_roundtrip: %s\n", child.error().c_str());
        std::exit(1);
    }
    const int in = child->stdin_pipe()->native_handle();
    const int out = child->stdout_pipe()->native_handle();
    std::string pending;
    char buffer[8192];
    right = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
        const std::string line = dump_json(mcp_request_message(static_cast<uint64_t>(i + 1), "tools/call", echo_params())) + "\n";
        for (size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(in, line.data() + done, line.size() - done);
            if (n <= 0) return 1e9;
            done += static_cast<size_t>(n);
        }
        size_t nl;
        while ((nl = pending.find('\n')) == std::string::npos) {
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0) return 1e9;
            pending.append(buffer, static_cast<size_t>(n));
        }
        auto reply = parse_json(std::string_view(pending).substr(0, nl));
        pending.erase(0, nl + 1);
        if (reply && (*reply)["result"]["content"][0]["text"] == "ping") ++right;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: bench_mcp_roundtrip <path of fake_mcp_server>\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::string server = argv[1];
    Runtime rt(2, 1);

    // Alternate the two and keep the best of each, so a busy machine slows both alike.
    double mcp = 1e9, plain = 1e9;
    std::vector<double> ratios;  // of each pair of runs taken in turn
    for (int run = 0; run < kRuns; ++run) {
        int right_mcp = 0, right_plain = 0;
        const double m = through_mcp_request(rt, server, right_mcp);
        const double p = blocking_loop(rt, server, right_plain);
        mcp = std::min(mcp, m);
        plain = std::min(plain, p);
        ratios.push_back(m / p);
        if (right_mcp != kCalls || right_plain != kCalls) {
            std::printf("mcp_roundtrip: %d and %d of %d replies were right\n", right_mcp, right_plain, kCalls);
            return 1;
        }
    }
    std::printf("mcp_roundtrip ratio %.2f (mcp_request %.1f us a call, blocking pipe loop %.1f us; %d calls; goal <= 2.0)\n",
                mcp / plain, mcp / kCalls * 1e6, plain / kCalls * 1e6, kCalls);
    velmora::bench::print_row("mcp_roundtrip: mcp_request / blocking pipe loop", ratios, "<= 1.3");
    return 0;
}
