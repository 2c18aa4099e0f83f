// Share reading over a peer link: a 64 MiB file of a shared folder read by a consumer with 16
// Reads in flight, through the whole share host (the cloud's offer answered by share_fs_offer,
// consent given, the request server), against a raw loopback TCP copy of the same bytes. It also
// times a bare data-channel copy of 64 MiB in whole 64 KiB messages, the most the link itself
// carries, which the share should reach at least half of. Prints one ratio line: share
// throughput over socket throughput.
//
// It runs inside a private network namespace (tests/harness/with-private-net, its first
// argument), which it enters by starting itself again there; where none can be made it says so
// and exits 77.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
#include "shares/share_frames.hpp"
#include "shares/share_offer.hpp"
#include "shares/shares.hpp"
#include "shell/store/store.hpp"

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

// The consumer's link: channel "fs" made and the offer gathered, ready for the host.
struct Offering {
    std::shared_ptr<Side> side;
    std::shared_ptr<PeerLink> link;
    std::shared_ptr<DataChannel> channel;
};

Task<Offering> offer_fs_channel(Runtime& rt) {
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
    co_return Offering{consumer, offerer, channel};
}

Task<double> channel_copy(Runtime& rt) {
    Offering offering = co_await offer_fs_channel(rt);
    auto offerer = offering.link;
    auto channel = offering.channel;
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

// The consumer's side of a share read: its own link offering channel "fs" to the share host
// through share_fs_offer, the grant awaited, then the file read in pieces with 16 Reads in flight.
constexpr const char* kShareId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kOfferId = "7a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d";
constexpr size_t kInFlight = 16;

Task<bool> approve_all(ApprovalPrompt) { co_return true; }

Task<double> share_read(Runtime& rt, const std::filesystem::path& root) {
    auto store = std::make_shared<Store>(rt.executor(), StoreArea{}, StoreArea{});
    Json share = Json::object();
    share["id"] = kShareId;
    share["label"] = "Bench";
    share["kind"] = "folder";
    share["path"] = root.string();
    share["writable"] = false;
    Json items = Json::object();
    items["deviceShares"] = Json::array({share});
    store->store_write_area("local", items);
    auto shares = std::make_shared<Shares>(rt, *store, [](Json) {}, approve_all);

    Offering offering = co_await offer_fs_channel(rt);
    auto offerer = offering.link;
    auto channel = offering.channel;
    FsOffer fs;
    fs.id = *parse_uuid(kOfferId);
    fs.share = *parse_uuid(kShareId);
    fs.sdp = *offerer->local_description();
    fs.consumer = "Bench";
    ShareOfferOptions offer_options;
    offer_options.use_default_stun = false;
    const DeviceToServer reply = co_await share_fs_offer(shares, std::move(fs), offer_options);
    const auto* answered = std::get_if<FsAnswer>(&reply);
    if (!answered) throw std::runtime_error("the share host did not answer: " + device_message_to_text(reply));
    auto answer = parse_session_description(SdpKind::answer, answered->sdp);
    if (!answer) throw std::runtime_error(answer.error());
    co_await offerer->set_remote_description(std::move(*answer));
    // Open, then the grant (the greeting may come before the consent).
    for (bool granted = false; !granted;) {
        auto event = co_await next_within(*channel, 10s);
        if (!event || event->kind == DataChannelEvent::Kind::close) throw std::runtime_error("the share was not granted");
        if (event->kind != DataChannelEvent::Kind::message) continue;
        auto decoded = rpc_frame_decode(event->data);
        granted = decoded.frame && decoded.frame->kind == FsrpcKind::Grant &&
                  decoded.frame->payload.find("\"granted\":true") != std::string::npos;
    }

    const auto start = Clock::now();
    size_t asked = 0, got = 0, in_flight = 0;
    uint32_t next_id = 1;
    while (got < kTotal) {
        while (in_flight < kInFlight && asked < kTotal) {
            Json body = Json::object();
            body["path"] = "big.bin";
            body["offset"] = asked;
            body["len"] = kFsrpcMaxReadLen;
            std::string bytes = rpc_frame_encode(rpc_frame_new(next_id++, FsrpcKind::Read, body));
            auto sent = co_await channel->send(std::move(bytes));
            if (!sent) throw std::runtime_error(sent.error());
            asked += kFsrpcMaxReadLen;
            ++in_flight;
        }
        auto event = co_await next_within(*channel, 30s);
        if (!event || event->kind == DataChannelEvent::Kind::close) throw std::runtime_error("the share stopped answering");
        if (event->kind != DataChannelEvent::Kind::message) continue;
        auto decoded = rpc_frame_decode(event->data);
        if (!decoded.frame || decoded.frame->kind != FsrpcKind::Data)
            throw std::runtime_error("a read failed: " + (decoded.frame ? decoded.frame->payload : std::string("bad frame")));
        got += decoded.frame->payload.size();
        --in_flight;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    co_await offerer->close();
    shares->stop(5s);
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

        const std::filesystem::path root = std::filesystem::temp_directory_path() / ("velmora-share-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        {
            std::ofstream big(root / "big.bin", std::ios::binary);
            std::string block(1 << 20, 'y');
            for (size_t at = 0; at < kTotal; at += block.size()) big.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        std::promise<double> read_done;
        auto read_result = read_done.get_future();
        asio::co_spawn(asio::make_strand(rt.context()), share_read(rt, root), [&read_done](std::exception_ptr e, double v) {
            if (e) read_done.set_exception(e);
            else read_done.set_value(v);
        });
        double share = 0;
        try {
            share = read_result.get();
        } catch (...) {
            std::filesystem::remove_all(root);
            throw;
        }
        std::filesystem::remove_all(root);

        double socket = socket_copy();
        std::printf("share_read: share %.1f MB/s (%.0f%% of the bare data channel's %.1f MB/s), loopback socket %.1f MB/s, "
                    "ratio %.3f\n",
                    share / 1e6, 100.0 * share / channel, channel / 1e6, socket / 1e6, share / socket);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "share_read: %s\n", e.what());
        return 1;
    }
}
