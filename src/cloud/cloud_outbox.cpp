#include "cloud/cloud_outbox.hpp"

#include <algorithm>
#include <utility>

#include "cloud/device_messages.hpp"
#include "platform/log.hpp"

namespace velmora {

namespace {

// The cloud would drop the connection on a frame larger than it takes; such a message is not
// sent at all.
bool frame_fits(const std::string& text) {
    if (text.size() <= kDeviceFrameLimit) return true;
    log_event("cloud", "a message of {} bytes is larger than a frame may be and was not sent", text.size());
    return false;
}

}  // namespace

CloudOutbox::Room::~Room() {
    if (owner_ != nullptr) owner_->give_back(bytes_);
}

CloudOutbox::CloudOutbox(asio::any_io_executor executor, size_t bound)
    : executor_(executor), bound_(bound), ready_(std::move(executor), 1) {}

bool CloudOutbox::fits_locked(size_t bytes) const {
    const size_t taken = queued_ + held_;
    return taken == 0 || (taken <= bound_ && bytes <= bound_ - taken);
}

void CloudOutbox::add_locked(size_t bytes) { peak_ = std::max(peak_, queued_ + held_ + bytes); }

CloudOutbox::Woken CloudOutbox::grant_locked() {
    Woken woken;
    while (!closed_ && !waiters_.empty() && fits_locked(waiters_.front()->bytes)) {
        std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
        waiters_.pop_front();
        add_locked(waiter->bytes);
        held_ += waiter->bytes;
        waiter->granted = true;
        woken.push_back(std::move(waiter));
    }
    return woken;
}

void CloudOutbox::wake_all(const Woken& woken) {
    for (const auto& waiter : woken) detail::nudge(waiter->wake);
}

void CloudOutbox::give_back(size_t bytes) {
    Woken woken;
    {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
        woken = grant_locked();
    }
    wake_all(woken);
}

void CloudOutbox::withdraw(const std::shared_ptr<Waiter>& waiter) {
    Woken woken;
    {
        std::lock_guard lock(mutex_);
        if (waiter->granted) {
            waiter->granted = false;
            held_ -= waiter->bytes;
        } else {
            std::erase(waiters_, waiter);
        }
        // The one that went may have been the head that kept the others waiting.
        woken = grant_locked();
    }
    wake_all(woken);
}

bool CloudOutbox::push(std::string text) {
    if (!frame_fits(text)) return false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        add_locked(text.size());
        queued_ += text.size();
        items_.push_back(std::move(text));
    }
    detail::nudge(ready_);
    return true;
}

bool CloudOutbox::push(std::string text, Room room) {
    if (room.owner_ != this) return false;
    if (!frame_fits(text)) return false;  // the room goes back with it
    Woken woken;
    {
        std::lock_guard lock(mutex_);
        room.owner_ = nullptr;  // given back here, under this lock
        held_ -= room.bytes_;
        if (!closed_) {
            add_locked(text.size());
            queued_ += text.size();
            items_.push_back(std::move(text));
        }
        // A text smaller than its room leaves some for the next.
        woken = grant_locked();
        if (closed_) return false;
    }
    wake_all(woken);
    detail::nudge(ready_);
    return true;
}

Task<std::optional<CloudOutbox::Room>> CloudOutbox::reserve(size_t bytes) {
    auto waiter = std::make_shared<Waiter>(executor_, bytes);
    bool at_once = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) co_return std::nullopt;
        // Never ahead of one that waits already, or a large reply would wait for ever behind
        // a stream of small ones.
        if (waiters_.empty() && fits_locked(bytes)) {
            add_locked(bytes);
            held_ += bytes;
            at_once = true;
        } else {
            waiters_.push_back(waiter);
        }
    }
    if (at_once) co_return Room(this, bytes);

    // However the wait ends other than with its room, its place or its room goes back.
    struct Withdraw {
        CloudOutbox* outbox;
        std::shared_ptr<Waiter> waiter;
        bool armed = true;
        ~Withdraw() {
            if (armed) outbox->withdraw(waiter);
        }
    } withdraw{this, waiter};
    for (;;) {
        const bool open = co_await detail::wait_wake(waiter->wake);
        bool granted = false;
        {
            std::lock_guard lock(mutex_);
            granted = waiter->granted;
        }
        if (granted) {
            withdraw.armed = false;
            co_return Room(this, bytes);
        }
        if (!open) co_return std::nullopt;  // closed
    }
}

Task<bool> CloudOutbox::send(std::string text) {
    if (!frame_fits(text)) co_return false;
    std::optional<Room> room = co_await reserve(text.size());
    if (!room) co_return false;
    co_return push(std::move(text), std::move(*room));
}

std::optional<std::string> CloudOutbox::take_locked(Woken& woken) {
    if (items_.empty()) return std::nullopt;
    std::string text = std::move(items_.front());
    items_.pop_front();
    queued_ -= text.size();
    woken = grant_locked();
    return text;
}

Task<std::optional<std::string>> CloudOutbox::pop() {
    for (;;) {
        Woken woken;
        std::optional<std::string> text;
        bool more = false;
        bool done = false;
        {
            std::lock_guard lock(mutex_);
            text = take_locked(woken);
            more = !items_.empty();
            done = !text && closed_;
        }
        if (text) {
            wake_all(woken);
            if (more) detail::nudge(ready_);
            co_return text;
        }
        if (done) co_return std::nullopt;
        co_await detail::wait_wake(ready_);
    }
}

std::optional<std::string> CloudOutbox::try_pop() {
    Woken woken;
    std::optional<std::string> text;
    {
        std::lock_guard lock(mutex_);
        text = take_locked(woken);
    }
    wake_all(woken);
    return text;
}

void CloudOutbox::close() {
    std::deque<std::shared_ptr<Waiter>> refused;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        refused.swap(waiters_);
    }
    ready_.close();
    for (const auto& waiter : refused) waiter->wake.close();
}

bool CloudOutbox::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

size_t CloudOutbox::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

size_t CloudOutbox::bytes() const {
    std::lock_guard lock(mutex_);
    return queued_ + held_;
}

size_t CloudOutbox::peak_bytes() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

size_t CloudOutbox::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace velmora
