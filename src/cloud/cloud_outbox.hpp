#pragma once
// The outgoing queue of one device connection: each item the whole JSON text of one message,
// written as one text frame in the order queued; its identity tells one connection from the next.
//
// A cloud that stops reading must not make this computer hold its replies without end, so what
// is queued, together with the room taken by replies still being built, stays within a bound of
// bytes. Short messages (the greeting, heartbeats, approval notices, errors, pongs, the mirror)
// are taken at once. A reply that can be large waits for room instead, in the order the waits
// began; one that would not fit even in an empty queue goes once nothing else is queued. No
// sender waits on the connection's reading, so a cloud that reads only after it has written
// never holds the two up against each other. Closing the queue (the connection ended) wakes
// every waiting sender with a refusal: its reply is dropped.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"

namespace velmora {

// Of queued texts and room taken, together.
inline constexpr size_t kCloudOutboxBound = size_t{32} << 20;

class CloudOutbox {
public:
    // Room taken in the queue for a reply still being built. Dropped unused, it is given back.
    // It must not outlive its queue.
    class Room {
    public:
        Room(Room&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), bytes_(other.bytes_) {}
        Room& operator=(Room&&) = delete;
        ~Room();
        size_t bytes() const { return bytes_; }

    private:
        friend class CloudOutbox;
        Room(CloudOutbox* owner, size_t bytes) : owner_(owner), bytes_(bytes) {}
        CloudOutbox* owner_;
        size_t bytes_;
    };

    explicit CloudOutbox(asio::any_io_executor executor, size_t bound = kCloudOutboxBound);
    CloudOutbox(const CloudOutbox&) = delete;
    CloudOutbox& operator=(const CloudOutbox&) = delete;

    // A short message, queued at once whatever is queued already. False once the queue is
    // closed, or when the text is larger than a frame of the connection may be.
    bool push(std::string text);
    // Waits for room for the text, then queues it. False when the queue closed first (the text
    // is dropped) or the text is too large for a frame.
    Task<bool> send(std::string text);
    // Waits until `bytes` fit, and holds them for a reply about to be built; none when the queue
    // closed first.
    Task<std::optional<Room>> reserve(size_t bytes);
    // Queues a text in the room taken for it; the text's own size replaces the room's, whether
    // larger or smaller. False as push(text).
    bool push(std::string text, Room room);

    // The next text in order; none once the queue is closed and nothing is left.
    Task<std::optional<std::string>> pop();
    std::optional<std::string> try_pop();
    // Pushes fail from now on, waiting senders are refused, and what is queued can still be taken.
    void close();
    bool closed() const;

    size_t size() const;        // texts queued
    size_t bytes() const;       // queued texts and room taken
    size_t peak_bytes() const;  // the most bytes() has ever been
    size_t waiting() const;     // senders waiting for room
    size_t bound() const { return bound_; }

private:
    struct Waiter {
        Waiter(asio::any_io_executor executor, size_t n) : bytes(n), wake(std::move(executor), 1) {}
        size_t bytes;
        bool granted = false;  // its room is taken for it; under mutex_
        detail::Wake wake;
    };
    using Woken = std::vector<std::shared_ptr<Waiter>>;

    bool fits_locked(size_t bytes) const;
    void add_locked(size_t bytes);
    // Gives room to the waiters at the head that now fit, in order; they are woken after the
    // lock is let go.
    Woken grant_locked();
    static void wake_all(const Woken& woken);
    void give_back(size_t bytes);
    // A wait given up (cancelled, or the queue closed): its place, or the room granted to it.
    void withdraw(const std::shared_ptr<Waiter>& waiter);
    std::optional<std::string> take_locked(Woken& woken);

    const asio::any_io_executor executor_;
    const size_t bound_;
    mutable std::mutex mutex_;
    std::deque<std::string> items_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    size_t queued_ = 0;  // bytes of items_
    size_t held_ = 0;    // room taken and not yet filled
    size_t peak_ = 0;
    bool closed_ = false;
    detail::Wake ready_;  // wakes the reader
};

}  // namespace velmora
