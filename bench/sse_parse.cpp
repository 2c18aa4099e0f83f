// SSE reading throughput: a 50 MB recorded chat-completions stream read by the stream reader as
// a provider call reads it (over loopback HTTP through the HTTP client, the SSE decoder's UTF-8
// checking, line-end normalising and event framing, and the JSON parse of every event), against
// the least any reader must do with the same bytes: read them from a pipe and parse each event's
// JSON. The reader reads each event as a chat-completions call does, building only what its
// handler uses, and the handler gathers the answer.
// Prints one line: reader throughput over baseline throughput (goal >= 1.5).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/runtime.hpp"
#include "platform/net/http_client.hpp"
#include "providers/chat_stream_event.hpp"
#include "providers/sse.hpp"
#include "providers/sse_texts.hpp"
#include "bench_support.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr int kRuns = 7;

std::string recorded_stream(size_t bytes) {
    static const char* words[] = {"The ", "answer ", "grows ", "word ", "by ", "word, ", "café ", "naïve ", "— ",
                                  "日本語 ", "🙂 ", "and ", "then ", "stops. "};
    std::mt19937 rng(7);
    std::string out;
    out.reserve(bytes + 512);
    size_t n = 0;
    while (out.size() < bytes) {
        out += "data: {\"id\":\"chatcmpl-8x1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
               "\"model\":\"gpt-x\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
        out += words[rng() % (sizeof words / sizeof *words)];
        out += "\"},\"finish_reason\":null}]}\r\n\r\n";
        if (++n % 50 == 0) out += ": keep-alive\n\n";
    }
    out += "data: [DONE]\n\n";
    return out;
}

// Answers every request on one connection at a time with the whole stream.
class StreamServer {
public:
    explicit StreamServer(const std::string& body) : body_(body) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] { serve(); });
    }
    ~StreamServer() { thread_.join(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

private:
    void serve() {
        const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: " +
                                 std::to_string(body_.size()) + "\r\nconnection: close\r\n\r\n";
        for (int i = 0; i < 2 * kRuns; ++i) {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            asio::streambuf request;
            asio::read_until(socket, request, "\r\n\r\n", ec);
            asio::write(socket, asio::buffer(head), ec);
            asio::write(socket, asio::buffer(body_), ec);
        }
    }

    const std::string& body_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

struct Drained {
    size_t bytes = 0;
    size_t events = 0;
    size_t parsed = 0;
};

// The baseline: the bytes from a pipe, split into lines, each "data: " line's JSON parsed.
double plain_read(const std::string& stream, Drained& out) {
    out = {};
    int fds[2];
    if (::pipe(fds) != 0) return 1e9;
    const auto t0 = Clock::now();
    std::thread writer([&] {
        size_t done = 0;
        while (done < stream.size()) {
            const ssize_t n = ::write(fds[1], stream.data() + done, std::min<size_t>(stream.size() - done, 1 << 16));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fds[1]);
    });
    std::string pending;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.bytes += static_cast<size_t>(n);
        pending.append(buf, static_cast<size_t>(n));
        size_t at = 0;
        for (size_t nl; (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string_view line(pending.data() + at, nl - at);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.starts_with("data: ")) continue;
            line.remove_prefix(6);
            ++out.events;
            if (line != "[DONE]" && parse_json(line)) ++out.parsed;
        }
        pending.erase(0, at);
    }
    writer.join();
    ::close(fds[0]);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Through the HTTP client; with `parse`, through the stream reader a provider call uses.
Task<Drained> drain(std::shared_ptr<HttpClient> client, std::string url, bool parse) {
    Drained out;
    HttpRequest request;
    request.url = std::move(url);
    auto response = co_await client->send(std::move(request));
    if (!response) co_return out;
    if (!parse) {
        for (;;) {
            auto chunk = co_await response->next_chunk();
            if (!chunk || !*chunk) break;
            out.bytes += (*chunk)->size();
        }
        co_return out;
    }
    const size_t length = response->header("content-length") ? std::stoull(*response->header("content-length")) : 0;
    StopSignal stop(co_await asio::this_coro::executor);
    // As a chat-completions call reads its stream: each event read for what the stream handler
    // uses, and the handler gathering the answer.
    OpenAiStreamState state;
    state.label = "bench";
    const SseTextHandler count = [&out, &state](std::string_view data) {
        ++out.events;
        auto payload = read_chat_stream_event(data);
        if (!payload) return SseStep::next();
        ++out.parsed;
        return openai_stream_event(state, *payload);
    };
    auto read = co_await read_sse_texts(std::move(*response), count, stop, 60000, "bench");
    if (state.text.empty()) co_return out;
    if (read) out.bytes = length;
    ++out.events;  // "[DONE]" ends the reading without reaching the handler
    co_return out;
}

double timed(Runtime& rt, const std::shared_ptr<HttpClient>& client, const std::string& url, bool parse,
             Drained& out) {
    std::promise<Drained> done;
    auto result = done.get_future();
    const auto t0 = Clock::now();
    asio::co_spawn(rt.executor(), drain(client, url, parse), [&done](std::exception_ptr, Drained d) {
        done.set_value(d);
    });
    out = result.get();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
    const std::string stream = recorded_stream(size_t{50} << 20);
    StreamServer server(stream);
    Runtime rt(2, 1);
    auto client = HttpClient::create().value();

    // Alternate the two readings and keep the best of each, so a busy machine slows both alike.
    Drained plain_run, sse_run, http_run;
    double plain = 1e9, sse = 1e9;
    std::vector<double> ratios;  // of each pair of runs taken in turn
    for (int i = 0; i < kRuns; ++i) {
        const double p = plain_read(stream, plain_run);
        const double s = timed(rt, client, server.url(), true, sse_run);
        plain = std::min(plain, p);
        sse = std::min(sse, s);
        ratios.push_back(p / s);
        // The server answers two requests a run; the second is read without parsing.
        timed(rt, client, server.url(), false, http_run);
    }
    if (plain_run.bytes != stream.size() || sse_run.bytes != stream.size()) {
        std::printf("sse_parse: the stream did not arrive whole (%zu and %zu of %zu bytes)\n", plain_run.bytes,
                    sse_run.bytes, stream.size());
        return 1;
    }
    size_t expected = 0;
    for (size_t at = stream.find("data: "); at != std::string::npos; at = stream.find("data: ", at + 6)) ++expected;
    if (sse_run.events != expected || plain_run.events != expected || sse_run.parsed != plain_run.parsed) {
        std::printf("sse_parse: %zu events framed (%zu parsed), baseline %zu (%zu parsed), %zu expected\n",
                    sse_run.events, sse_run.parsed, plain_run.events, plain_run.parsed, expected);
        return 1;
    }
    const double mb = static_cast<double>(stream.size()) / (1 << 20);
    std::printf("sse_parse ratio %.2f (reader %.0f MB/s, pipe read + JSON parse per event %.0f MB/s; %.0f MB, %zu events; goal >= 1.5)\n",
                plain / sse, mb / sse, mb / plain, mb, sse_run.events);
    bench::print_row("sse_parse: reader throughput / pipe read + DOM parse per event", ratios, ">= 1.5");
    return 0;
}
