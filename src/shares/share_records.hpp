#pragma once
// The records of live share sessions and of the consents given to them. A `ShareSession` is one
// consumer computer with one share open here, shared by the session list, its session task, its
// request tasks and its link; a `ShareGrant` remembers a consent for ten minutes after the last
// request it served. Both lists live in memory only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "util/locked.hpp"

namespace velmora {

using ShareClock = std::function<std::chrono::steady_clock::time_point()>;
inline ShareClock steady_share_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

// How long a consent lasts after it was given or last used.
inline constexpr std::chrono::seconds kShareGrantLife{600};

// One event of a consumer's data channel.
struct ShareChannelEvent {
    enum class Type { opened, message, closed, other };
    Type type = Type::closed;
    std::string bytes;  // of a message
};

// The consumer's data channel as the session sees it: one binary message at a time out, its
// events in. The peer link behind it is someone else's; this is all a session needs of it.
class ShareChannel {
public:
    virtual ~ShareChannel() = default;
    virtual std::string label() const = 0;
    // Sends one binary message and waits until it is handed over; false when it could not be.
    virtual Task<bool> send(std::string bytes) = 0;
    // Sends one last message ahead of every send still waiting its turn; those and every later
    // send fail. False when it could not be handed over.
    virtual Task<bool> send_last(std::string bytes) = 0;
    // The next event; `closed` once the channel closed or its events ended, and from then on.
    virtual Task<ShareChannelEvent> next_event() = 0;
    virtual void close() = 0;
};

// The peer connection behind a session; closing it ends the consumer's link, and the consumer
// learns it: what was sent leaves first, then the channel and the link close at both ends.
class ShareConnection {
public:
    virtual ~ShareConnection() = default;
    virtual void close() = 0;
};

// The requests of one session being served and those waiting their turn.
struct ShareBacklog {
    size_t running = 0;
    std::deque<std::string> waiting;  // messages, in arrival order
};

struct ShareSession {
    ShareSession(asio::any_io_executor executor, std::string id, std::string share, std::string consumer,
                 std::string label, std::filesystem::path root, std::shared_ptr<ShareConnection> connection,
                 bool granted = false)
        : consumer(std::move(consumer)), label(std::move(label)), root(std::move(root)),
          connection(std::move(connection)), ended(executor), id(std::move(id)), share(std::move(share)),
          consent_lock(executor), granted(granted) {}

    const std::string consumer;  // the consumer computer's name; grants are keyed by it
    const std::string label;
    const std::filesystem::path root;  // canonical when the share list was read
    const std::shared_ptr<ShareConnection> connection;
    StopSignal ended;       // fired once when the session ends
    const std::string id;     // the session id (the offer's request id)
    const std::string share;  // the id of the share served
    Locked<std::shared_ptr<ShareChannel>> channel;  // once the consumer's "fs" channel is there
    std::atomic<uint64_t> bytes{0};    // file bytes read by the consumer
    std::atomic<uint64_t> written{0};  // file bytes written for the consumer
    AsyncMutex consent_lock;  // held while a re-consent of this session asks
    std::atomic<bool> granted;
    // The person here refused: a channel that opens in the moment before the session ends is
    // told so instead of being greeted, or the consumer would never hear the answer.
    std::atomic<bool> refused{false};
    Locked<ShareBacklog> backlog;
    // A re-consent of this session is asking or about to; requests meanwhile just hear "asking".
    std::atomic<bool> reconsent_pending{false};
};

using ShareSessionList = std::vector<std::shared_ptr<ShareSession>>;

struct ShareGrant {
    std::string consumer;
    std::chrono::steady_clock::time_point expiry;
    std::string share;
};

using ShareGrantList = std::vector<ShareGrant>;

// The grant names this consumer (exact text) and share and is live at `now` (strictly before
// its expiry).
bool grant_matches(const ShareGrant& grant, const std::string& consumer, const std::string& share,
                   std::chrono::steady_clock::time_point now);

// Drops the grants of the session's (consumer, share) and every lapsed one, then adds one that
// lasts until now + 600 s.
void grant_record(Locked<ShareGrantList>& grants, const ShareSession& session, std::chrono::steady_clock::time_point now);

// Extends every grant of the session's (consumer, share) to now + 600 s; adds none.
void grant_touch(Locked<ShareGrantList>& grants, const ShareSession& session, std::chrono::steady_clock::time_point now);

// The listed sessions the filter selects, in list order.
ShareSessionList collect_share_sessions(const Locked<ShareSessionList>& list,
                                        const std::function<bool(const ShareSession&)>& filter);

// Takes every session of the pair out of the list, keeping the order of the others; the taken
// ones, in list order.
ShareSessionList remove_share_session(Locked<ShareSessionList>& list, const std::string& share,
                                      const std::string& consumer);

}  // namespace velmora
