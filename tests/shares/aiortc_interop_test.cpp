// An independent WebRTC implementation (Debian's python3-aiortc) as the consumer: it opens "fs"
// against this computer's answer and passes whole binary messages both ways.
#include <chrono>
#include <random>
#include <string>
#include <variant>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "shares/rtc_offer.hpp"
#include "support/private_network.hpp"
#include "support/run_task.hpp"
#include "test_paths.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::run_task;

// The consumer script as a child with its standard input and output on pipes.
class ScriptChild {
public:
    explicit ScriptChild(std::vector<std::string> argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipes");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~ScriptChild() {
        close(to_);
        close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    void write_line(const std::string& line) {
        std::string all = line + "\n";
        size_t done = 0;
        while (done < all.size()) {
            ssize_t n = ::write(to_, all.data() + done, all.size() - done);
            if (n <= 0) throw std::runtime_error("the consumer script stopped reading");
            done += static_cast<size_t>(n);
        }
    }
    // One JSON line, or null when none came within the limit.
    Json read_line(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                auto parsed = parse_json(line);
                return parsed ? *parsed : Json(line);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

struct HostHandler : PeerEventHandler {
    explicit HostHandler(Runtime& rt) : gathered(std::make_shared<StopSignal>(rt.executor())), channels(rt.executor()) {}
    void on_ice_gathering_state(IceGatheringState state) override {
        if (state == IceGatheringState::complete) gathered->fire();
    }
    void on_data_channel(std::shared_ptr<DataChannel> channel) override { channels.push(std::move(channel)); }
    std::shared_ptr<StopSignal> gathered;
    AsyncQueue<std::shared_ptr<DataChannel>> channels;
};

std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

struct Served {
    std::string label;
    std::string request;
    std::string send_error;
};

// Waits for the consumer's channel and its first message, then answers it.
Task<Served> serve_one(std::shared_ptr<HostHandler> handler, std::string reply) {
    Served out;
    auto channel = co_await (handler->channels.pop() || sleep_for(20s));
    if (channel.index() != 0 || !std::get<0>(channel)) co_return out;
    auto dc = *std::get<0>(channel);
    out.label = dc->label();
    for (;;) {
        auto event = co_await (dc->next_event() || sleep_for(20s));
        if (event.index() != 0 || !std::get<0>(event)) break;
        auto& e = *std::get<0>(event);
        if (e.kind == DataChannelEvent::Kind::close) break;
        if (e.kind != DataChannelEvent::Kind::message) continue;
        out.request = e.data;
        auto sent = co_await dc->send(reply);
        if (!sent) out.send_error = sent.error();
        break;
    }
    co_return out;
}

Task<tl::expected<RtcOfferAnswer, RtcOfferError>> answer(Runtime& rt, std::string offer, std::shared_ptr<HostHandler> h) {
    co_return co_await rtc_offer_answer(rt, std::move(offer), false, h, h->gathered);
}

TEST(PeerLinkInterop, AiortcConsumerOpensFsAndPassesWholeMessages) {
    VELMORA_IN_PRIVATE_NETWORK();
    // A request as the share's consumer frames one: id 7, kind 7, a two-byte payload.
    const std::string request("\x00\x00\x00\x07\x07\x00\x00\x00\x02{}", 11);
    std::mt19937 gen(7);
    std::string reply(61449, '\0');
    for (auto& c : reply) c = static_cast<char>(gen());

    ScriptChild script({"/usr/bin/python3", VELMORA_SUPPORT_DIR "/aiortc_consumer.py", to_hex(request), "1"});
    Json offer = script.read_line(30s);
    ASSERT_TRUE(offer.is_object() && offer.contains("offer")) << offer.dump();

    Runtime rt(2, 2);
    auto handler = std::make_shared<HostHandler>(rt);
    auto answered = run_task(rt, answer(rt, offer["offer"].get<std::string>(), handler));
    ASSERT_TRUE(answered) << answered.error().message;
    script.write_line(Json{{"answer", answered->sdp}}.dump());

    auto served = run_task(rt, serve_one(handler, reply));
    EXPECT_EQ(served.label, "fs");
    EXPECT_TRUE(served.request == request) << to_hex(served.request);
    EXPECT_EQ(served.send_error, "");
    Json got = script.read_line(20s);
    ASSERT_TRUE(got.is_object() && got.contains("message")) << got.dump();
    EXPECT_TRUE(got["message"].get<std::string>() == to_hex(reply));
    EXPECT_EQ(script.read_line(20s), Json({{"done", true}}));
    run_task(rt, answered->link->close());
}

}  // namespace
}  // namespace velmora
