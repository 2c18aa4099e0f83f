#pragma once
// The requests this computer makes on an opened share's channel "fs", the one reader of that
// channel (replies to their waiters, the host's grant and closing notice applied), and the
// keep-alive that gives up on a host after three failed pings in a row.
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/async/runtime.hpp"
#include "shares/mount_records.hpp"
#include "shares/share_frames.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class Shares;

// One request and its reply, or why there is none: "the connection to that computer is closed",
// "could not reach that computer", "that computer did not answer" (after `limit`), "the
// connection closed", or the code of an Error reply ("unreadable" when it carries none).
Task<Result<FsrpcFrame>> mount_rpc_request(std::shared_ptr<MountClient> client, FsrpcKind kind, Json payload,
                                           std::chrono::milliseconds limit);

// Takes the waiting slot of that id out and drops it.
void pending_reply_remove(MountClient& client, uint32_t id);

// Reads the channel until the share ends: Open once it opens, replies to their requests, Grant
// and Notice from the host; a frame that cannot be read or the channel's end unmounts the share.
Task<void> mount_reader_task(Shares& shares, std::shared_ptr<MountRecord> record);

// A ping every period; three failed in a row unmount the share ("that computer stopped
// answering"). When the share ended for the host's reason, that reason becomes the share note.
Task<void> mount_watchdog_task(Shares& shares, std::shared_ptr<MountRecord> record);

}  // namespace velmora
