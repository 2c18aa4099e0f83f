#pragma once
// Another computer's share opened on this one: its record, the request side of its data channel
// "fs", and the list of open ones with the note left for the person about them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/channels.hpp"
#include "shares/share_frames.hpp"
#include "shares/share_records.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"

namespace velmora {

// Every wait of opening a share and keeping it open; tests shorten them.
struct MountTimings {
    std::chrono::milliseconds turn_limit{10000};       // the TURN server lookup
    std::chrono::milliseconds gathering_limit{6000};   // candidates, with ICE servers
    std::chrono::milliseconds local_gathering_limit{600};  // and without any
    std::chrono::milliseconds connect_limit{40000};    // the cloud carrying the offer to the host
    std::chrono::milliseconds reply_limit{20000};      // one request on the channel
    std::chrono::milliseconds ping_period{20000};      // between two keep-alive pings
};

// The request side of one opened share. Ids start at 1; once closed nothing more is sent.
class MountClient {
public:
    MountClient(asio::any_io_executor executor, std::shared_ptr<ShareChannel> channel);

    // Marks it closed and drops every waiting reply: each waiter hears "the connection closed".
    void close();
    bool closed() const { return closed_.load(); }

    const asio::any_io_executor executor;
    const std::shared_ptr<ShareChannel> channel;
    Locked<std::map<uint32_t, OneShotSender<FsrpcFrame>>> pending;
    std::atomic<uint32_t> next_id{1};

private:
    std::atomic<bool> closed_{false};
};

struct MountRecord {
    MountRecord(asio::any_io_executor executor, std::string share, std::string label, std::string host, char letter,
                std::shared_ptr<ShareConnection> connection, std::shared_ptr<MountClient> client);

    const std::string share;  // lower-case hyphenated
    const std::string label;
    const std::string host;
    const char letter;  // upper-case
    std::atomic<bool> mounted{false};  // never here: this build attaches no drive
    std::atomic<bool> granted{false};
    std::atomic<bool> writable{false};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> written{0};
    Locked<std::string> link{std::string("connecting")};
    Locked<std::optional<std::string>> ended;  // the host's reason, set just before its unmount
    const std::shared_ptr<ShareConnection> connection;
    const std::shared_ptr<MountClient> client;
    StopSignal stop;  // fired once, when the share is unmounted or replaced
};

using MountList = std::map<std::string, std::shared_ptr<MountRecord>>;

// What `Shares` keeps of the opened shares. The list's lock is never held with a record's.
struct Mounts {
    Locked<MountList> list;
    Locked<std::optional<std::string>> note;
    MountTimings timings;  // fixed before the first open; tests may change it until then
};

// {share, label, host, letter, mounted, granted, writable, bytes, written, link, ended}.
Json mount_record_json(const MountRecord& record);

}  // namespace velmora
