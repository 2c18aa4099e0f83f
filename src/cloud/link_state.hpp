#pragma once
// What the brain keeps of the link to the account cloud while the program runs: the device link
// waiting for approval, the device connection's fields and the mirror of one conversation's
// events. One plain mutex guards it (the brain's `cloud_link`), held only for short reads and
// writes, never across a wait.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/cloud_outbox.hpp"
#include "platform/async/channels.hpp"

namespace velmora {

enum class LinkFlowStatus { pending, approved, expired };

// A device link waiting for the user's approval in the account cloud.
struct LinkFlow {
    std::string flow_token;  // the flow's poll token
    // The abort switch of the flow's running poller; none until it is spawned. Dropping it
    // leaves the poller running on its own.
    std::shared_ptr<StopSignal> poll_task;
    LinkFlowStatus flow_status = LinkFlowStatus::pending;
};

inline constexpr uint64_t kFirstBackoffMs = 1000;

// The account cloud's copy of one conversation's brain events while it is attached.
struct MirrorState {
    std::string session;
    std::optional<std::string> conversation;  // whose events are mirrored
    uint64_t seq = 0;       // messages built so far
    bool killed = false;    // the closing message reports "killed"
    bool errored = false;   // an "error" event came (in any conversation): the close reports "failed"
};

// The brain's record of the link to the account cloud.
struct CloudLinkState {
    std::optional<LinkFlow> link_flow;  // only the latest flow is held
    // The device id in use when the session names none: set when the connection falls back to
    // the stored or a new id, and when a link is approved.
    std::optional<std::string> device_id;
    // The running connection task's abort switch; present from its start until it ends or is
    // stopped.
    std::shared_ptr<StopSignal> connection_task;
    // The open connection's outgoing queue; present while a connection is open.
    std::shared_ptr<CloudOutbox> outbox_sender;
    uint64_t backoff_ms = kFirstBackoffMs;  // base of the next reconnect delay
    bool reconnect_pending = false;          // a reconnect task sleeps and will start a connection
    // None while the mirror is detached; its messages go on `outbox_sender`.
    std::optional<MirrorState> mirror;
};

}  // namespace velmora
