#pragma once
// What this computer does with each message the cloud sends on the device connection. Each
// message gets a task of its own, so a slow request never holds up the reading or a ping's pong;
// the one thing done in the socket's order, before the next frame is read, is filing the file
// writes and their pieces (file_write_piece).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/device_messages.hpp"
#include "cloud/link_state.hpp"
#include "cloud/share_hooks.hpp"
#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

// A file write from its write_file until it is written, has failed or was refused, made by
// file_write_piece before its question is put: its id stays taken while it collects pieces or
// asks, so an answer only ever lands on the write that was asked about.
struct PendingWrite {
    std::string path;
    std::vector<uint8_t> received;  // the pieces so far; a write in one message keeps its bytes in its task
    size_t held = 0;                // the bytes it holds, counted against the connection's bound
    bool in_pieces = false;         // begun by a write_file with more pieces to come
    bool last_piece_in = false;     // the piece with more false has been filed
    bool approved = false;          // the gate let it through
    bool answered = false;          // failed and told so: kept, empty, only until its question ends
};

// What the unfinished writes of one connection may hold together; a write past either bound is
// refused, and a collection whose next piece would pass the bytes is dropped.
inline constexpr size_t kPendingWritesLimit = 16;
inline constexpr size_t kPendingWriteBytesLimit = size_t{128} << 20;

// A map behind an asynchronous lock, shared by the request tasks of one connection.
template <class Entry>
struct RequestTable {
    explicit RequestTable(asio::any_io_executor executor) : lock(std::move(executor)) {}
    AsyncMutex lock;
    std::map<std::string, Entry> entries;  // by request id, lower-case hyphenated
};
using PendingWrites = RequestTable<PendingWrite>;

// How many finished commands' results are kept, and for how long. The clock is the table's own
// so that a test can move it on.
struct FinishedLimits {
    size_t entries = 256;
    std::chrono::steady_clock::duration max_age = std::chrono::minutes(10);
    size_t bytes = size_t{64} << 20;  // of their output together; the newest is kept whatever its size
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

// Finished commands' results, kept for the cloud's status queries. The cloud can run commands as
// long as the connection lasts, so only the newest are kept, within the limits; a result let go
// is as unknown to a status query as an id never seen. Used under `lock`.
class FinishedCommands {
public:
    explicit FinishedCommands(asio::any_io_executor executor) : lock(std::move(executor)) {}
    AsyncMutex lock;
    FinishedLimits limits;

    // Keeps the result as the newest, in place of an older one under the same id.
    void keep(const std::string& id, CommandOutcome outcome);
    std::optional<CommandOutcome> find(const std::string& id);
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        CommandOutcome outcome;
        std::chrono::steady_clock::time_point finished_at;
        std::list<std::string>::iterator in_order;
    };
    void forget(std::map<std::string, Entry>::iterator it);
    // Lets go of the oldest while there are too many, too much output or they are too old.
    void prune();

    std::map<std::string, Entry> entries_;
    std::list<std::string> order_;  // ids, oldest first
    size_t bytes_ = 0;
};

// What the request tasks of one connection share: its tables, made when it opens and let go with
// its last request task, and the share hooks of the account that made it.
struct ConnectionTables {
    explicit ConnectionTables(asio::any_io_executor executor, CloudShareHooks shares = {})
        : finished(executor), writes(executor), shares(std::move(shares)) {}
    FinishedCommands finished;
    PendingWrites writes;
    const CloudShareHooks shares;
};

// Puts one message on the connection's queue; false once the queue is closed.
bool cloud_outbox_send(CloudOutbox& outbox, const DeviceToServer& message);

// Called by the connection for every message before it reads the next frame, so the pieces of a
// write keep the socket's order. A write_file makes its entry (before its question is put) and a
// write_file_chunk is added to its entry (one whose entry is gone is dropped); their bytes move
// into the table. A write_file whose id is already taken, or that would pass the bounds above, is
// answered write_failed here and changes nothing: false, and the message is not carried out.
// Every other message is left alone.
Task<bool> file_write_piece(ConnectionTables& tables, CloudOutbox& outbox, ServerToDevice& message);

// Carries out one message from the cloud; replies go on `outbox`.
Task<void> handle_server_message(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox,
                                 std::shared_ptr<ConnectionTables> tables, ServerToDevice message);

// The shape of handle_server_message, for whoever holds the one the connection uses.
using ServerMessageHandler = std::function<Task<void>(std::shared_ptr<Brain>, std::shared_ptr<CloudOutbox>,
                                                      std::shared_ptr<ConnectionTables>, ServerToDevice)>;

// The tool list the cloud is offered: the browser tools, the desktop tools, then the connected
// MCP servers' tools, each as {name, description, input_schema}.
Json remote_tools_list(Brain& brain);

// An incoming call: the notification and the "main" window shown without the focus (not again
// for a ring within the ring gap of the last that did), and the "call_ring" event {type, call,
// from, url}, kept as the last call for a panel opened soon after.
void call_ring_notify(Brain& brain, const Uuid& call, const std::string& from);

}  // namespace velmora
