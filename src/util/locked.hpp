#pragma once
#include <mutex>
#include <utility>

namespace velmora {

// One value behind a plain mutex. `with` runs a short function on it under the lock; the
// function must not wait, emit events or take another lock.
template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    template <class F>
    decltype(auto) with(F&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(value_);
    }
    template <class F>
    decltype(auto) with(F&& fn) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(value_);
    }
    T copy() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace velmora
