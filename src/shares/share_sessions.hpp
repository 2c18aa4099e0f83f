#pragma once
// The life of a consumer session on this computer: its consent state, the frames pushed to it,
// its data channel's events and its end; and withdrawing a share from everyone who has it open.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/async/runtime.hpp"
#include "shares/share_frames.hpp"
#include "shares/share_records.hpp"

namespace velmora {

class Shares;

enum class GrantState : int { granted = 0, asking = 1, denied = 2 };

// granted: the session is listed, its share is offered, it was agreed to and its grant is live;
// asking: all that, but the grant lapsed; denied: anything else.
GrantState grant_check(Shares& shares, const ShareSession& session);

// Kind Grant, id 0: {granted, label, writable}.
FsrpcFrame grant_state_frame(Shares& shares, const ShareSession& session);

// Queues the frame for the session's consumer; dropped while the session has no channel yet.
void share_session_send(Shares& shares, const ShareSession& session, FsrpcFrame frame);

// Ends the session with this id once: out of the list, logged, its ended signal raised, its link
// closed. Later calls do nothing.
void share_session_end(Shares& shares, const std::string& session_id, const std::string& reason);

// Closes the link and channel of a session already taken out of the list, in a task.
void share_session_close(Shares& shares, std::shared_ptr<ShareSession> session);

// Ends every session and forgets every consent ("this computer was disconnected").
void share_sessions_disconnect(Shares& shares);

// Withdraws a share from every consumer: its grants go, each session ends at once (what it was
// still to serve is dropped) and hears the reason in a Notice that goes ahead of any reply not
// yet sent, and its link closes once the Notice has left.
void share_revoke(Shares& shares, const std::string& share_id, const std::string& reason);

// Ends the session ("the consumer never opened its channel") when its consumer has not opened
// the channel "fs" within the channel-open limit.
void share_session_watch_channel(Shares& shares, std::shared_ptr<ShareSession> session);

// The "fs_share" brain event with the sessions that hold consent.
void emit_fs_share_state(Shares& shares);
// {id, share, label, consumer, granted, bytes, written}
Json share_session_status(const ShareSession& session);

// One consumer data channel of a session: greets the consumer with the grant state when it
// opens and serves every message, until it closes or the session ends.
Task<void> share_session_task(Shares& shares, std::shared_ptr<ShareChannel> channel, std::string session_id);

// One message of the session's channel: served at once when fewer than the bound are running,
// else queued in order; a session that floods past the queue is ended.
void share_session_receive(Shares& shares, const std::shared_ptr<ShareSession>& session,
                           const std::shared_ptr<ShareChannel>& channel, std::string bytes);

// What the peer link's events do to a session, for the handler the link calls; nothing once the
// share service is gone. A connection that failed (5) or closed (6) ends the session ("the
// connection dropped"); one that is only disconnected (4) may come back. A data channel the
// consumer opens gets its session task; without the service it is closed.
inline constexpr int kPeerConnectionFailed = 5;
inline constexpr int kPeerConnectionClosed = 6;
void share_connection_dropped(const std::weak_ptr<Shares>& shares, const std::string& session_id, int connection_state);
void share_data_channel_open(const std::weak_ptr<Shares>& shares, std::shared_ptr<ShareChannel> channel,
                             std::string session_id);

// The session with this id, if it is still listed.
std::shared_ptr<ShareSession> find_share_session(Shares& shares, const std::string& session_id);

}  // namespace velmora
