#pragma once
// What this computer does with each message the cloud sends on the device connection. Each
// message gets a task of its own, so a slow request never holds up the reading or a ping's pong.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/device_messages.hpp"
#include "cloud/link_state.hpp"
#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"

namespace velmora {

class Brain;

// A finished remote command, kept for the cloud's status queries.
struct FinishedCommand {
    std::string stdout_text;
    std::string stderr_text;
    int32_t exit_code = 0;
    bool truncated = false;
};

// A file write still receiving pieces.
struct PendingWrite {
    std::string path;
    std::vector<uint8_t> received;
};

// A map behind an asynchronous lock, shared by the request tasks of one connection.
template <class Entry>
struct RequestTable {
    explicit RequestTable(asio::any_io_executor executor) : lock(std::move(executor)) {}
    AsyncMutex lock;
    std::map<std::string, Entry> entries;  // by request id, lower-case hyphenated
};
using FinishedCommands = RequestTable<FinishedCommand>;
using PendingWrites = RequestTable<PendingWrite>;

// The tables of one connection, made when it opens and let go with its last request task.
struct ConnectionTables {
    explicit ConnectionTables(asio::any_io_executor executor) : finished(executor), writes(executor) {}
    FinishedCommands finished;
    PendingWrites writes;
};

// Puts one message on the connection's queue; false once the queue is closed.
bool cloud_outbox_send(CloudOutbox& outbox, const DeviceToServer& message);

// Carries out one message from the cloud; replies go on `outbox`.
Task<void> handle_server_message(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox,
                                 std::shared_ptr<ConnectionTables> tables, ServerToDevice message);

// The shape of handle_server_message, for whoever holds the one the connection uses.
using ServerMessageHandler = std::function<Task<void>(std::shared_ptr<Brain>, std::shared_ptr<CloudOutbox>,
                                                      std::shared_ptr<ConnectionTables>, ServerToDevice)>;

}  // namespace velmora
