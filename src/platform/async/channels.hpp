#pragma once
// Coroutine synchronisation for the runtime: a stop signal, an unbounded queue, a queue within
// limits, a broadcast channel with a fixed number of slots, a one-shot and an async mutex. All
// are safe to use from any thread and support per-operation cancellation (so `a || b` from
// Asio's awaitable operators ends the losing branch at once).
//
// Each is built on a concurrent_channel used only as a wake-up: the data lives behind a plain
// mutex that is never held across a co_await.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace velmora {

namespace asio = boost::asio;

namespace detail {

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Waits for a token or for the wake channel to close. Returns true when woken by a token,
// false when closed; throws when the wait was cancelled.
inline asio::awaitable<bool> wait_wake(Wake& wake) {
    auto [ec] = co_await wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return true;
    if (ec == asio::experimental::error::channel_closed) co_return false;
    throw boost::system::system_error(ec);
}

inline void nudge(Wake& wake) { wake.try_send(boost::system::error_code{}); }

}  // namespace detail

// Fired once, from any thread; every waiter, present or future, wakes.
class StopSignal {
public:
    explicit StopSignal(asio::any_io_executor ex) : wake_(std::move(ex), 0) {}

    void fire() {
        if (!fired_.exchange(true)) wake_.close();
    }
    bool fired() const { return fired_.load(); }

    asio::awaitable<void> wait() {
        if (fired()) co_return;
        co_await detail::wait_wake(wake_);
    }

private:
    std::atomic<bool> fired_{false};
    detail::Wake wake_;
};

// Unbounded multi-producer multi-consumer queue. After close() pushes fail and pop() drains
// what is left, then answers nullopt.
template <class T>
class AsyncQueue {
public:
    explicit AsyncQueue(asio::any_io_executor ex) : wake_(std::move(ex), 1) {}

    bool push(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(value));
        }
        detail::nudge(wake_);
        return true;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.close();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        return take_locked();
    }

    asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (auto v = take_locked()) {
                    // Other consumers may be waiting for what is left.
                    if (!items_.empty()) detail::nudge(wake_);
                    co_return v;
                }
                if (closed_) co_return std::nullopt;
            }
            co_await detail::wait_wake(wake_);
        }
    }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    // Waits until an item is there or the queue is closed, and takes nothing, so that one
    // consumer can wait on several queues (`a.ready() || b.ready()`) and lose no item to the
    // branch that was cancelled.
    asio::awaitable<void> ready() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!items_.empty()) {
                    detail::nudge(wake_);  // the wake-up this wait may have taken stays for the next one
                    co_return;
                }
                if (closed_) co_return;
            }
            co_await detail::wait_wake(wake_);
        }
    }

private:
    std::optional<T> take_locked() {
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    bool closed_ = false;
    detail::Wake wake_;
};

// How many items a BoundedQueue holds and how many bytes they may add up to (as the producer
// counts them).
struct QueueLimits {
    size_t items = 64;
    size_t bytes = size_t{8} << 20;
};

// What a full BoundedQueue does with an item, chosen for each item by its producer.
enum class WhenFull {
    drop_oldest,  // the oldest waiting item pushed this way goes to make room; when none is left, this one
    wait,         // push() waits for room (taking it from drop_oldest items first); try_push() refuses
    admit,        // taken beyond the limits: an end or a stop, which must never be lost
};

enum class Pushed { taken, dropped, refused, closed };

// A multi-producer queue within limits. An item alone in the queue always fits, whatever its
// size. After close() pushes fail, a waiting push ends with false, and try_pop() drains what is
// left. push() that waits is meant for one producer at a time.
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(asio::any_io_executor ex, QueueLimits limits = {}) : limits_(limits), wake_(ex, 1), space_(ex, 1) {}

    Pushed try_push(T value, WhenFull when, size_t bytes = 0) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return Pushed::closed;
            if (when != WhenFull::admit && !make_room_locked(bytes)) {
                if (when == WhenFull::wait) return Pushed::refused;
                ++dropped_;
                return Pushed::dropped;
            }
            items_.push_back(Entry{std::move(value), when, bytes});
            bytes_ += bytes;
        }
        detail::nudge(wake_);
        return Pushed::taken;
    }

    // Waits for room; false when the queue was closed first.
    asio::awaitable<bool> push(T value, size_t bytes = 0) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (closed_) co_return false;
                if (make_room_locked(bytes)) {
                    items_.push_back(Entry{std::move(value), WhenFull::wait, bytes});
                    bytes_ += bytes;
                    break;
                }
            }
            if (!co_await detail::wait_wake(space_)) co_return false;
        }
        detail::nudge(wake_);
        co_return true;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.close();
        space_.close();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::optional<T> try_pop() {
        std::optional<T> v;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) return std::nullopt;
            v = std::move(items_.front().value);
            bytes_ -= items_.front().bytes;
            items_.pop_front();
        }
        detail::nudge(space_);
        return v;
    }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    size_t bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    // How many drop_oldest items went to make room, the ones that found no room included.
    uint64_t dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

    // As AsyncQueue::ready: waits until an item is there or the queue is closed, taking nothing.
    asio::awaitable<void> ready() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!items_.empty()) {
                    detail::nudge(wake_);
                    co_return;
                }
                if (closed_) co_return;
            }
            co_await detail::wait_wake(wake_);
        }
    }

private:
    struct Entry {
        T value;
        WhenFull when;
        size_t bytes;
    };

    bool fits_locked(size_t bytes) const {
        return items_.empty() || (items_.size() < limits_.items && bytes_ + bytes <= limits_.bytes);
    }
    // Drops the oldest drop_oldest items until one of `bytes` fits; false when it still does not.
    bool make_room_locked(size_t bytes) {
        while (!fits_locked(bytes)) {
            auto it = items_.begin();
            while (it != items_.end() && it->when != WhenFull::drop_oldest) ++it;
            if (it == items_.end()) return false;
            bytes_ -= it->bytes;
            items_.erase(it);
            ++dropped_;
        }
        return true;
    }

    const QueueLimits limits_;
    mutable std::mutex mutex_;
    std::deque<Entry> items_;
    size_t bytes_ = 0;
    uint64_t dropped_ = 0;
    bool closed_ = false;
    detail::Wake wake_;
    detail::Wake space_;
};

// Broadcast channel with a fixed number of slots. Every receiver sees every message sent after
// it subscribed; one that falls more than `slots` messages behind loses the oldest and counts
// them in missed(). With no receiver a message is dropped. A message every receiver has taken
// leaves the slots at once, so what the slots keep alive is only what someone has yet to read.
// A counter keeps no message at all, only how many of those it asked about were sent: for a
// listener that reads rarely and only needs to know whether something it cares about happened.
template <class T>
class Broadcast {
    struct Shared;
    struct Listener;
    struct Tally;

public:
    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                detach();
                shared_ = std::move(other.shared_);
                listener_ = std::move(other.listener_);
                missed_ = other.missed_;
            }
            return *this;
        }
        ~Receiver() { detach(); }

        // The next message, or nullopt once the channel is closed and nothing is left.
        asio::awaitable<std::optional<T>> recv() {
            for (;;) {
                {
                    std::lock_guard lock(shared_->mutex);
                    if (auto v = take_locked()) co_return v;
                    if (shared_->closed) co_return std::nullopt;
                }
                co_await detail::wait_wake(listener_->wake);
            }
        }

        std::optional<T> try_recv() {
            std::lock_guard lock(shared_->mutex);
            return take_locked();
        }

        uint64_t missed() const { return missed_; }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<Shared> shared, std::shared_ptr<Listener> listener)
            : shared_(std::move(shared)), listener_(std::move(listener)) {}

        std::optional<T> take_locked() {
            auto& s = *shared_;
            uint64_t& next = listener_->next;
            const uint64_t oldest = s.next_seq - s.ring.size();
            if (next < oldest) {
                missed_ += oldest - next;
                next = oldest;
            }
            if (next >= s.next_seq) return std::nullopt;
            const bool first_slot = next == oldest;
            std::optional<T> v(s.ring[static_cast<size_t>(next++ - oldest)]);
            if (first_slot) s.release_locked();
            return v;
        }

        void detach() {
            if (!shared_) return;
            std::lock_guard lock(shared_->mutex);
            std::erase(shared_->receivers, listener_);
            shared_->release_locked();
            shared_.reset();
        }

        std::shared_ptr<Shared> shared_;
        std::shared_ptr<Listener> listener_;
        uint64_t missed_ = 0;
    };

    class Counter {
    public:
        Counter(Counter&&) noexcept = default;
        Counter& operator=(Counter&&) = delete;
        ~Counter() {
            if (!shared_) return;
            std::lock_guard lock(shared_->mutex);
            std::erase(shared_->tallies, tally_);
        }

        // How many of the messages asked about were sent since the last take.
        uint64_t take() { return tally_->count.exchange(0); }

    private:
        friend class Broadcast;
        Counter(std::shared_ptr<Shared> shared, std::shared_ptr<Tally> tally)
            : shared_(std::move(shared)), tally_(std::move(tally)) {}
        std::shared_ptr<Shared> shared_;
        std::shared_ptr<Tally> tally_;
    };

    Broadcast(asio::any_io_executor ex, size_t slots)
        : shared_(std::make_shared<Shared>(std::move(ex), slots)) {}
    ~Broadcast() { close(); }

    Receiver subscribe() {
        auto listener = std::make_shared<Listener>(shared_->ex);
        std::lock_guard lock(shared_->mutex);
        listener->next = shared_->next_seq;
        shared_->receivers.push_back(listener);
        if (shared_->closed) listener->wake.close();
        return Receiver(shared_, std::move(listener));
    }

    // Counts the messages sent from now on for which `counts` answers true. It is asked on the
    // sender's thread while the channel's lock is held, so it must be quick and call nothing.
    Counter subscribe_count(std::function<bool(const T&)> counts) {
        auto tally = std::make_shared<Tally>(std::move(counts));
        std::lock_guard lock(shared_->mutex);
        shared_->tallies.push_back(tally);
        return Counter(shared_, std::move(tally));
    }

    // Returns the number of receivers that will see the message.
    size_t send(T value) {
        std::vector<std::shared_ptr<Listener>> to_wake;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->closed) return 0;
            for (auto& t : shared_->tallies)
                if (t->counts(value)) ++t->count;
            if (shared_->receivers.empty()) return 0;
            shared_->ring.push_back(std::move(value));
            if (shared_->ring.size() > shared_->slots) shared_->ring.pop_front();
            ++shared_->next_seq;
            to_wake = shared_->receivers;
        }
        for (auto& l : to_wake) detail::nudge(l->wake);
        return to_wake.size();
    }

    void close() {
        std::vector<std::shared_ptr<Listener>> to_close;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->closed) return;
            shared_->closed = true;
            to_close = shared_->receivers;
        }
        for (auto& l : to_close) l->wake.close();
    }

    size_t receiver_count() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->receivers.size();
    }

    // How many messages the slots hold now.
    size_t held() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->ring.size();
    }

private:
    struct Listener {
        explicit Listener(asio::any_io_executor ex) : wake(std::move(ex), 1) {}
        detail::Wake wake;
        uint64_t next = 0;  // the sequence number of its next message; guarded by Shared::mutex
    };

    struct Tally {
        explicit Tally(std::function<bool(const T&)> c) : counts(std::move(c)) {}
        std::function<bool(const T&)> counts;
        std::atomic<uint64_t> count{0};
    };

    struct Shared {
        Shared(asio::any_io_executor e, size_t n) : ex(std::move(e)), slots(n) {}
        asio::any_io_executor ex;
        size_t slots;
        mutable std::mutex mutex;
        std::deque<T> ring;
        uint64_t next_seq = 0;
        bool closed = false;
        std::vector<std::shared_ptr<Listener>> receivers;
        std::vector<std::shared_ptr<Tally>> tallies;

        // Lets go of the oldest messages every receiver has taken.
        void release_locked() {
            uint64_t lowest = next_seq;
            for (const auto& l : receivers) lowest = std::min(lowest, l->next);
            while (!ring.empty() && next_seq - ring.size() < lowest) ring.pop_front();
        }
    };
    std::shared_ptr<Shared> shared_;
};

// A value handed over once. Dropping the sender without sending wakes the receiver with nullopt.
template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {
template <class T>
struct OneShotState {
    explicit OneShotState(asio::any_io_executor ex) : wake(std::move(ex), 1) {}
    std::mutex mutex;
    std::optional<T> value;
    bool done = false;
    Wake wake;
};
}  // namespace detail

template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            finish();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotSender() { finish(); }

    // False when a value was already sent.
    bool send(T value) {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->done) return false;
            state_->value = std::move(value);
            state_->done = true;
        }
        state_->wake.close();
        state_.reset();
        return true;
    }

private:
    void finish() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->done = true;
        }
        state_->wake.close();
        state_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

    // The value, or nullopt when the sender went away without sending.
    asio::awaitable<std::optional<T>> get() {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->done) co_return std::move(state_->value);
        }
        co_await detail::wait_wake(state_->wake);
        std::lock_guard lock(state_->mutex);
        co_return std::move(state_->value);
    }

private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(asio::any_io_executor ex) {
    auto state = std::make_shared<detail::OneShotState<T>>(std::move(ex));
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// A mutex that a coroutine can wait for without blocking its thread.
class AsyncMutex {
public:
    class Guard {
    public:
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        AsyncMutex* m_;
    };

    explicit AsyncMutex(asio::any_io_executor ex) : token_(std::move(ex), 1) { detail::nudge(token_); }

    asio::awaitable<Guard> lock() {
        co_await detail::wait_wake(token_);
        co_return Guard(this);
    }

    std::optional<Guard> try_lock() {
        bool got = false;
        token_.try_receive([&](boost::system::error_code ec) { got = !ec; });
        if (!got) return std::nullopt;
        return Guard(this);
    }

private:
    void unlock() { detail::nudge(token_); }
    detail::Wake token_;
};

}  // namespace velmora
