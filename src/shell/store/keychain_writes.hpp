#pragma once
// The store's keychain writes, made one after another on a thread of their own, so that a slow
// or hung keychain never holds the store file back for long: every keychain call is a blocking
// D-Bus round trip, and a daemon that does not answer would otherwise stop every save, and the
// one at quitting, for as long as it hangs. A save asks for the writes it needs and waits for
// them a bounded time; a secret whose write is not done by then stays out of that save's file,
// and the keychain's later success wakes the store writer for a save that puts its marker in.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class SecretVault;
class WriterSignal;

// How long a save waits for the keychain, counted from the oldest write still not done: a
// keychain that hangs holds up one save (or the quit) this long, not every save in turn.
inline constexpr std::chrono::milliseconds kKeychainWriteLimit{2000};

class KeychainWrites {
public:
    enum class State { pending, stored, failed };

    explicit KeychainWrites(std::shared_ptr<SecretVault> vault, std::chrono::milliseconds limit = kKeychainWriteLimit);
    ~KeychainWrites();
    KeychainWrites(const KeychainWrites&) = delete;
    KeychainWrites& operator=(const KeychainWrites&) = delete;

    // Asks for `name` to hold `text`, after the writes asked before it; nothing new when the last
    // write asked of `name` is this very text and has not failed.
    void request(const std::string& name, const std::string& text);
    // Until every write asked so far is done, but not past the limit after the oldest of them not
    // yet done was asked. True when all are done.
    bool wait();
    // What became of the last write asked of `name` when it was for `text`; none when no write
    // of `name` is known, or the last one was for another text.
    std::optional<State> outcome(const std::string& name, const std::string& text) const;
    // Whether a write of `name` is known, of whatever text.
    bool knows(const std::string& name) const;
    // Drops what is known of `name` once the area keeps it, unless its write is still pending.
    void forget(const std::string& name);
    std::chrono::milliseconds limit() const;
    // Notified when a write that a save stopped waiting for has stored its secret.
    void wake_on_late_success(std::weak_ptr<WriterSignal> signal);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace velmora
