#pragma once
// Coroutine synchronisation for the runtime: a stop signal, an unbounded queue, a queue within
// limits, a broadcast channel with a fixed number of slots, a one-shot and an async mutex. All
// are safe to use from any thread and support per-operation cancellation (so `a || b` from
// Asio's awaitable operators ends the losing branch at once).
//
// Each is built on a concurrent_channel used only as a wake-up: the data lives behind a plain
// mutex that is never held across a co_await.
#include <atomic>
#include <cstdint>
#include <deque>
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
// them in missed(). With no receiver a message is dropped.
template <class T>
class Broadcast {
    struct Shared;

public:
    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() { detach(); }

        // The next message, or nullopt once the channel is closed and nothing is left.
        asio::awaitable<std::optional<T>> recv() {
            for (;;) {
                {
                    std::lock_guard lock(shared_->mutex);
                    if (auto v = take_locked()) co_return v;
                    if (shared_->closed) co_return std::nullopt;
                }
                co_await detail::wait_wake(*wake_);
            }
        }

        std::optional<T> try_recv() {
            std::lock_guard lock(shared_->mutex);
            return take_locked();
        }

        uint64_t missed() const { return missed_; }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<Shared> shared, std::shared_ptr<detail::Wake> wake, uint64_t next)
            : shared_(std::move(shared)), wake_(std::move(wake)), next_(next) {}

        std::optional<T> take_locked() {
            auto& s = *shared_;
            const uint64_t oldest = s.next_seq - s.ring.size();
            if (next_ < oldest) {
                missed_ += oldest - next_;
                next_ = oldest;
            }
            if (next_ >= s.next_seq) return std::nullopt;
            return s.ring[static_cast<size_t>(next_++ - oldest)];
        }

        void detach() {
            if (!shared_) return;
            std::lock_guard lock(shared_->mutex);
            auto& ws = shared_->receivers;
            for (auto it = ws.begin(); it != ws.end(); ++it) {
                if (it->get() == wake_.get()) {
                    ws.erase(it);
                    break;
                }
            }
        }

        std::shared_ptr<Shared> shared_;
        std::shared_ptr<detail::Wake> wake_;
        uint64_t next_ = 0;
        uint64_t missed_ = 0;
    };

    Broadcast(asio::any_io_executor ex, size_t slots)
        : shared_(std::make_shared<Shared>(std::move(ex), slots)) {}
    ~Broadcast() { close(); }

    Receiver subscribe() {
        auto wake = std::make_shared<detail::Wake>(shared_->ex, 1);
        std::lock_guard lock(shared_->mutex);
        shared_->receivers.push_back(wake);
        if (shared_->closed) wake->close();
        return Receiver(shared_, wake, shared_->next_seq);
    }

    // Returns the number of receivers that will see the message.
    size_t send(T value) {
        std::vector<std::shared_ptr<detail::Wake>> to_wake;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->closed || shared_->receivers.empty()) return 0;
            shared_->ring.push_back(std::move(value));
            if (shared_->ring.size() > shared_->slots) shared_->ring.pop_front();
            ++shared_->next_seq;
            to_wake = shared_->receivers;
        }
        for (auto& w : to_wake) detail::nudge(*w);
        return to_wake.size();
    }

    void close() {
        std::vector<std::shared_ptr<detail::Wake>> to_close;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->closed) return;
            shared_->closed = true;
            to_close = shared_->receivers;
        }
        for (auto& w : to_close) w->close();
    }

    size_t receiver_count() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->receivers.size();
    }

private:
    struct Shared {
        Shared(asio::any_io_executor e, size_t n) : ex(std::move(e)), slots(n) {}
        asio::any_io_executor ex;
        size_t slots;
        std::mutex mutex;
        std::deque<T> ring;
        uint64_t next_seq = 0;
        bool closed = false;
        std::vector<std::shared_ptr<detail::Wake>> receivers;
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
