#pragma once
// A keychain in memory for store tests: it can refuse to store, fail to answer, hold its
// answers back, and counts calls.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "shell/store/secret_vault.hpp"

namespace velmora::testing {

class FakeSecretVault : public SecretVault {
public:
    Result<std::optional<std::string>> get(const std::string& name) override {
        std::unique_lock lock(mutex_);
        ++gets_;
        released_.wait(lock, [&] { return !holding_; });
        if (unreachable_) return fail("The keychain could not be reached.");
        auto it = entries_.find(name);
        if (it == entries_.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }

    Result<void> set(const std::string& name, const std::string& text) override {
        std::unique_lock lock(mutex_);
        ++sets_;
        set_started_.notify_all();
        released_.wait(lock, [&] { return !holding_writes_; });
        if (unreachable_ || refusing_) return fail("The keychain refused to store a secret.");
        entries_[name] = text;
        return {};
    }

    // Stops answering both operations, as a keychain whose daemon is gone.
    void set_unreachable(bool v) { std::lock_guard lock(mutex_); unreachable_ = v; }
    // Reads wait until release_reads(), as with a keychain daemon that never answers.
    void hold_reads() { std::lock_guard lock(mutex_); holding_ = true; }
    void release_reads() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        released_.notify_all();
    }
    // Writes wait until release_writes(), as with a keychain that is slow to store.
    void hold_writes() { std::lock_guard lock(mutex_); holding_writes_ = true; }
    void release_writes() {
        {
            std::lock_guard lock(mutex_);
            holding_writes_ = false;
        }
        released_.notify_all();
    }
    // Waits until `count` writes have started; false when `deadline` passed first.
    bool wait_for_sets(int count, std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        return set_started_.wait_for(lock, deadline, [&] { return sets_ >= count; });
    }
    // Answers reads but refuses every write.
    void set_refusing(bool v) { std::lock_guard lock(mutex_); refusing_ = v; }

    void put(const std::string& name, const std::string& text) { std::lock_guard lock(mutex_); entries_[name] = text; }
    std::optional<std::string> entry(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(name);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    int sets() const { std::lock_guard lock(mutex_); return sets_; }
    int gets() const { std::lock_guard lock(mutex_); return gets_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::condition_variable set_started_;
    bool holding_ = false;
    bool holding_writes_ = false;
    std::map<std::string, std::string> entries_;
    bool unreachable_ = false;
    bool refusing_ = false;
    int sets_ = 0;
    int gets_ = 0;
};

}  // namespace velmora::testing
