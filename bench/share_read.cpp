// Share reading over a peer link: for now the bare data-channel copy, 64 MiB in whole 64 KiB
// messages from an offering peer to the answering one (rtc_offer_answer's link) over the private
// network, against a raw loopback TCP copy of the same bytes. Prints one ratio line: channel
// throughput over socket throughput.
//
// It runs inside a private network namespace (tests/harness/with-private-net, its first
// argument), which it enters by starting itself again there; where none can be made it says so
// and exits 77.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/runtime.hpp"
#include "platform/net/peer_link.hpp"
#include "shares/rtc_offer.hpp"

namespace {

using namespace velmora;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr size_t kMessage = 65536;
constexpr size_t kTotal = size_t{64} << 20;

struct Side : PeerEventHandler {
    explicit Side(Runtime& rt) : gathered(std::make_shared<StopSignal>(rt.executor())), channels(rt.executor()) {}
    void on_ice_gathering_state(IceGatheringState s) override {
        if (s == IceGatheringState::complete) gathered->fire();
    }
    void on_data_channel(std::shared_ptr<DataChannel> c) override { channels.push(std::move(c)); }
    std::shared_ptr<StopSignal> gathered;
    AsyncQueue<std::shared_ptr<DataChannel>> channels;
};

Task<std::optional<DataChannelEvent>> next_within(DataChannel& channel, std::chrono::milliseconds limit) {
    auto got = co_await (channel.next_event() || sleep_for(limit));
    if (got.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(got));
}

Task<size_t> receive_all(std::shared_ptr<DataChannel> channel) {
    size_t got = 0;
    while (got < kTotal) {
        auto event = co_await next_within(*channel, 30s);
        if (!event || event->kind == DataChannelEvent::Kind::close) break;
        if (event->kind == DataChannelEvent::Kind::message) got += event->data.size();
    }
    co_return got;
}

Task<double> channel_copy(Runtime& rt) {
    auto consumer = std::make_shared<Side>(rt);
    PeerLinkOptions options;
    std::weak_ptr<PeerEventHandler> weak = consumer;
    auto created = co_await PeerLink::create(rt, options, weak);
    if (!created) throw std::runtime_error(created.error());
    auto offerer = *created;
    auto channel = offerer->create_data_channel("fs");
    auto offer = co_await offerer->create_offer();
    if (!offer) throw std::runtime_error(offer.error());
    co_await offerer->set_local_description(SdpKind::offer, *offer);
    co_await (consumer->gathered->wait() || sleep_for(6s));
    auto host = std::make_shared<Side>(rt);
    auto answered = co_await rtc_offer_answer(rt, *offerer->local_description(), false, host, host->gathered);
    if (!answered) throw std::runtime_error(answered.error().message);
    auto answer = parse_session_description(SdpKind::answer, answered->sdp);
    if (!answer) throw std::runtime_error(answer.error());
    co_await offerer->set_remote_description(std::move(*answer));
    for (;;) {
        auto event = co_await next_within(*channel, 10s);
        if (!event || event->kind == DataChannelEvent::Kind::close) throw std::runtime_error("the channel did not open");
        if (event->kind == DataChannelEvent::Kind::open) break;
    }
    auto popped = co_await (host->channels.pop() || sleep_for(10s));
    if (popped.index() != 0 || !std::get<0>(popped)) throw std::runtime_error("the host saw no channel");
    auto receiving = *std::get<0>(popped);

    std::string message(kMessage, 'x');
    auto start = Clock::now();
    auto reader = asio::co_spawn(asio::make_strand(rt.context()), receive_all(receiving), asio::use_awaitable);
    for (size_t sent = 0; sent < kTotal; sent += kMessage) {
        auto ok = co_await channel->send(message);
        if (!ok) throw std::runtime_error(ok.error());
    }
    size_t got = co_await std::move(reader);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    co_await offerer->close();
    co_await answered->link->close();
    if (got < kTotal) throw std::runtime_error("the channel lost bytes");
    co_return kTotal / seconds;
}

double socket_copy() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket out(io);
    out.connect(acceptor.local_endpoint());
    tcp::socket in = acceptor.accept();
    std::string message(kMessage, 'x');
    auto start = Clock::now();
    std::thread writer([&] {
        for (size_t sent = 0; sent < kTotal; sent += kMessage) asio::write(out, asio::buffer(message));
    });
    std::string buffer(kMessage, '\0');
    for (size_t got = 0; got < kTotal;) got += asio::read(in, asio::buffer(buffer));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    return kTotal / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mark = std::getenv("VELMORA_PRIVATE_NET");
    if (!mark || std::string(mark) != "1") {
        if (argc < 2) {
            std::fprintf(stderr, "usage: bench_share_read tests/harness/with-private-net\n");
            return 2;
        }
        execl(argv[1], argv[1], argv[0], argv[1], static_cast<char*>(nullptr));
        std::perror("cannot start the private network helper");
        return 1;
    }
    try {
        Runtime rt(2, 2);
        std::promise<double> done;
        auto result = done.get_future();
        asio::co_spawn(asio::make_strand(rt.context()), channel_copy(rt), [&done](std::exception_ptr e, double v) {
            if (e) done.set_exception(e);
            else done.set_value(v);
        });
        double channel = result.get();
        double socket = socket_copy();
        std::printf("share_read: data channel %.1f MB/s, loopback socket %.1f MB/s, ratio %.3f\n", channel / 1e6,
                    socket / 1e6, channel / socket);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "share_read: %s\n", e.what());
        return 1;
    }
}
