#include "shares/share_sessions.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/log.hpp"
#include "shares/share_descriptors.hpp"
#include "shares/share_server.hpp"
#include "shares/shares.hpp"

namespace velmora {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "fsshare";

Task<void> share_frame_send_task(std::shared_ptr<ShareChannel> channel, std::string bytes) {
    (void)co_await channel->send(std::move(bytes));
}

Task<void> share_session_close_task(std::shared_ptr<ShareSession> session) {
    if (session->connection) session->connection->close();
    // The link's close ends its channels; closing ours too wakes a session task waiting on it.
    if (auto channel = session->channel.copy()) channel->close();
    co_return;
}

// A withdrawn session hears why before its link closes. With many requests in flight the notice
// would wait behind their replies, so it goes ahead of every reply still waiting to be sent (they
// are dropped: the session has ended); the link's close then lets it leave before the channel
// closes.
Task<void> share_notice_close_task(std::shared_ptr<ShareSession> session, std::string notice) {
    if (auto channel = session->channel.copy()) (void)co_await channel->send_last(std::move(notice));
    co_await share_session_close_task(std::move(session));
}

// A consumer that never opens its channel (it went away before it used the answer) would stay
// listed, its question open, until the link failed or the cloud withdrew the share.
Task<void> share_channel_watch_task(Shares& shares, std::shared_ptr<ShareSession> session) {
    co_await (sleep_for(shares.timings.channel_open_limit) || session->ended.wait());
    if (session->ended.fired() || session->channel.copy()) co_return;
    share_session_end(shares, session->id, "the consumer never opened its channel");
}

// Serves one message, then whatever queued behind it, while the session lives.
Task<void> share_request_worker(Shares& shares, std::shared_ptr<ShareSession> session,
                                std::shared_ptr<ShareChannel> channel, std::string bytes) {
    for (;;) {
        if (!session->ended.fired()) co_await share_request_serve(shares, session, channel, std::move(bytes));
        auto next = session->backlog.with([&](ShareBacklog& b) -> std::optional<std::string> {
            if (session->ended.fired()) b.waiting.clear();
            if (b.waiting.empty()) {
                --b.running;
                return std::nullopt;
            }
            std::string front = std::move(b.waiting.front());
            b.waiting.pop_front();
            return front;
        });
        if (!next) co_return;
        bytes = std::move(*next);
    }
}

}  // namespace

std::shared_ptr<ShareSession> find_share_session(Shares& shares, const std::string& session_id) {
    return shares.sessions.with([&](const ShareSessionList& list) -> std::shared_ptr<ShareSession> {
        for (const auto& s : list)
            if (s->id == session_id) return s;
        return nullptr;
    });
}

GrantState grant_check(Shares& shares, const ShareSession& session) {
    // A session taken out of the list (revoked, replaced, ended) is over even while its close is
    // still on the way: nothing more is served to it and nobody is asked about it.
    if (find_share_session(shares, session.id).get() != &session) return GrantState::denied;
    // The share list is read before the grant lock is taken, never under it.
    const auto list = shares_load(shares.store);
    const bool offered = std::any_of(list.begin(), list.end(), [&](const ShareDescriptor& d) { return d.id == session.share; });
    const auto now = shares.clock();
    const bool live = shares.grants.with([&](const ShareGrantList& grants) {
        return std::any_of(grants.begin(), grants.end(),
                           [&](const ShareGrant& g) { return grant_matches(g, session.consumer, session.share, now); });
    });
    if (!offered || !session.granted.load()) return GrantState::denied;
    return live ? GrantState::granted : GrantState::asking;
}

FsrpcFrame grant_state_frame(Shares& shares, const ShareSession& session) {
    Json body = Json::object();
    body["granted"] = session.granted.load();
    body["label"] = session.label;
    body["writable"] = share_is_writable(shares.store, session.share);
    return rpc_frame_new(0, FsrpcKind::Grant, body);
}

void share_session_send(Shares& shares, const ShareSession& session, FsrpcFrame frame) {
    auto channel = session.channel.copy();
    if (!channel) return;
    shares.tasks.spawn("a frame to " + session.consumer, share_frame_send_task(std::move(channel), rpc_frame_encode(frame)));
}

Json share_session_status(const ShareSession& session) {
    Json row = Json::object();
    row["id"] = session.id;
    row["share"] = session.share;
    row["label"] = session.label;
    row["consumer"] = session.consumer;
    row["granted"] = session.granted.load();
    row["bytes"] = session.bytes.load();
    row["written"] = session.written.load();
    return row;
}

void emit_fs_share_state(Shares& shares) {
    Json rows = shares.sessions.with([](const ShareSessionList& list) {
        Json out = Json::array();
        for (const auto& s : list)
            if (s->granted.load()) out.push_back(share_session_status(*s));
        return out;
    });
    Json event = Json::object();
    event["type"] = "fs_share";
    event["sessions"] = std::move(rows);
    if (shares.emit) shares.emit(std::move(event));
}

void share_session_end(Shares& shares, const std::string& session_id, const std::string& reason) {
    auto session = shares.sessions.with([&](ShareSessionList& list) -> std::shared_ptr<ShareSession> {
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s->id == session_id; });
        if (it == list.end()) return nullptr;
        auto s = *it;
        list.erase(it);
        return s;
    });
    if (!session) return;
    log_event(kLog, "session {} ended: {}", session_id, reason);
    session->ended.fire();
    shares.tasks.spawn("closing session " + session_id, share_session_close_task(session));
    emit_fs_share_state(shares);
}

void share_session_close(Shares& shares, std::shared_ptr<ShareSession> session) {
    const std::string name = "closing session " + session->id;
    shares.tasks.spawn(name, share_session_close_task(std::move(session)));
}

void share_sessions_disconnect(Shares& shares) {
    const std::string reason = "this computer was disconnected";
    shares.grants.with([](ShareGrantList& g) { g.clear(); });
    auto taken = shares.sessions.with([](ShareSessionList& list) { return std::exchange(list, {}); });
    for (const auto& s : taken) {
        log_event(kLog, "ending session: {}", reason);
        s->ended.fire();
        shares.tasks.spawn("closing session " + s->id, share_session_close_task(s));
    }
    emit_fs_share_state(shares);
}

void share_revoke(Shares& shares, const std::string& share_id, const std::string& reason) {
    shares.grants.with([&](ShareGrantList& g) { std::erase_if(g, [&](const ShareGrant& x) { return x.share == share_id; }); });
    auto taken = shares.sessions.with([&](ShareSessionList& list) {
        ShareSessionList out;
        std::erase_if(list, [&](const std::shared_ptr<ShareSession>& s) {
            if (s->share != share_id) return false;
            out.push_back(s);
            return true;
        });
        return out;
    });
    for (const auto& s : taken) {
        log_event(kLog, "share {} revoked: {}", share_id, reason);
        // Ended at once: nothing waiting is served any more, and no reply goes ahead of the notice.
        s->ended.fire();
        Json body = Json::object();
        body["reason"] = reason;
        std::string notice = rpc_frame_encode(rpc_frame_new(0, FsrpcKind::Notice, body));
        shares.tasks.spawn("closing session " + s->id, share_notice_close_task(s, std::move(notice)));
    }
    emit_fs_share_state(shares);
}

void share_session_watch_channel(Shares& shares, std::shared_ptr<ShareSession> session) {
    const std::string name = "the channel of session " + session->id;
    shares.tasks.spawn(name, share_channel_watch_task(shares, std::move(session)));
}

void share_session_receive(Shares& shares, const std::shared_ptr<ShareSession>& session,
                           const std::shared_ptr<ShareChannel>& channel, std::string bytes) {
    enum class Admit { run, queued, flood };
    const Admit admit = session->backlog.with([&](ShareBacklog& b) {
        if (b.running < shares.timings.max_running) {
            ++b.running;
            return Admit::run;
        }
        if (b.waiting.size() < shares.timings.max_waiting) {
            b.waiting.push_back(std::move(bytes));
            return Admit::queued;
        }
        return Admit::flood;
    });
    if (admit == Admit::flood) {
        share_session_end(shares, session->id, "the consumer sent too much at once");
        return;
    }
    if (admit == Admit::run)
        shares.tasks.spawn("a request of " + session->consumer, share_request_worker(shares, session, channel, std::move(bytes)));
}

Task<void> share_session_task(Shares& shares, std::shared_ptr<ShareChannel> channel, std::string session_id) {
    const std::string label = channel->label();
    auto session = find_share_session(shares, session_id);
    if (!session || label != "fs") {
        channel->close();
        co_return;
    }
    session->channel.with([&](std::shared_ptr<ShareChannel>& slot) { slot = channel; });
    for (;;) {
        if (session->ended.fired()) break;
        ShareChannelEvent event = co_await channel->next_event();
        if (session->ended.fired()) break;
        if (event.type == ShareChannelEvent::Type::closed) break;
        if (event.type == ShareChannelEvent::Type::opened) {
            const FsrpcFrame first = session->refused.load() ? fsrpc_error(0, fsrpc_failures::kNotApproved)
                                                             : grant_state_frame(shares, *session);
            (void)co_await channel->send(rpc_frame_encode(first));
        } else if (event.type == ShareChannelEvent::Type::message) {
            share_session_receive(shares, session, channel, std::move(event.bytes));
        }
    }
    share_session_end(shares, session_id, "the consumer disconnected");
}

void share_connection_dropped(const std::weak_ptr<Shares>& shares, const std::string& session_id, int connection_state) {
    if (connection_state != kPeerConnectionFailed && connection_state != kPeerConnectionClosed) return;
    if (auto s = shares.lock()) share_session_end(*s, session_id, "the connection dropped");
}

void share_data_channel_open(const std::weak_ptr<Shares>& shares, std::shared_ptr<ShareChannel> channel,
                             std::string session_id) {
    auto s = shares.lock();
    if (!s) {
        channel->close();
        return;
    }
    const std::string name = "session " + session_id;
    s->tasks.spawn(name, share_session_task(*s, std::move(channel), std::move(session_id)));
}

}  // namespace velmora
