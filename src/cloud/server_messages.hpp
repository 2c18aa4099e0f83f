#pragma once
// What this computer does with each message the cloud sends on the device connection. Each
// message gets a task of its own, so a slow request never holds up the reading or a ping's pong;
// the one thing done in the socket's order, before the next frame is read, is filing the pieces
// of a file write (file_write_piece).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// A file write still receiving pieces, made when its write_file arrives, before its question.
struct PendingWrite {
    std::string path;
    std::vector<uint8_t> received;
    bool last_piece_in = false;  // the piece with more false has been filed
    bool approved = false;       // the gate let it through
    bool too_large = false;      // the pieces passed the bound; what came is let go
};

// A map behind an asynchronous lock, shared by the request tasks of one connection.
template <class Entry>
struct RequestTable {
    explicit RequestTable(asio::any_io_executor executor) : lock(std::move(executor)) {}
    AsyncMutex lock;
    std::map<std::string, Entry> entries;  // by request id, lower-case hyphenated
};
// Finished commands, kept for the cloud's status queries.
using FinishedCommands = RequestTable<CommandOutcome>;
using PendingWrites = RequestTable<PendingWrite>;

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
// write keep the socket's order: a write_file with more pieces to come makes its entry (before
// its question is put), and a write_file_chunk is added to its entry (one whose entry is gone is
// dropped). Every other message is left alone.
Task<void> file_write_piece(ConnectionTables& tables, const ServerToDevice& message);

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
