#pragma once
// The key/value store of JSON values that holds all of the program's state. Two areas: "local",
// which the store file keeps across restarts (store_file.hpp), and "session", memory only.
// Each area sits behind its own lock; no operation holds both.
//
// Every write that really changes a value yields a change set {key: {oldValue?, newValue?}} and,
// except for store_set_key, goes on a broadcast channel of 64 slots after the lock is released.
// Writes to "local" also wake the store writer, which saves the file shortly afterwards.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/async/channels.hpp"
#include "util/json.hpp"

namespace velmora {

class KeychainWrites;
class SecretVault;

// A change set as it travels: built once under the area lock and then only read, so the
// command's answer, the page events and the change channel share one copy of large values.
using ChangeSet = std::shared_ptr<const Json>;

// One message on the change channel: the area name exactly as the writer passed it and a
// change set that is never empty.
struct StoreChange {
    std::string area;
    ChangeSet changes;
};

// The wake-up of the store writer thread: an unbounded count of signals that never blocks the
// sender (which holds an area lock while it signals).
class WriterSignal {
public:
    void notify();
    void close();
    // Blocks for the next signal. False once the signal is closed and nothing is pending.
    bool wait();
    // Waits up to `quiet` for a further signal. False when none came or the signal closed.
    bool wait_for(std::chrono::milliseconds quiet);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t pending_ = 0;
    bool closed_ = false;
};

// Where the last save (or the load) left one secret, as its JSON text: in the keychain, or in
// the store file in plain text as an older version wrote it.
struct KeptSecret {
    bool in_keychain = false;
    std::string text;
};

// Transparent hashing so the index can be searched with a string_view.
struct StoreKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// One area: entries in their order plus a hash index into them. A new key goes last, a replaced
// value keeps its place, and removing a key moves the last key into the removed key's place.
class StoreArea {
public:
    using Entry = std::pair<std::string, Json>;

    const std::vector<Entry>& entries() const { return entries_; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    const Json* find(std::string_view key) const;
    // Appends a new key or replaces the value of an existing one in place; answers the value it
    // replaced. Values change only through put, erase and take_all.
    std::optional<Json> put(std::string_view key, Json value);
    // Changes the value at `key` where it lies (a missing key's value starts as null); fn answers
    // whether it changed it, and a change counts as a put. True when it did.
    bool edit(std::string_view key, const std::function<bool(Json&)>& fn);
    // The removed value, nullopt when the key was not there.
    std::optional<Json> erase(std::string_view key);
    // Takes every entry out, leaving the area empty.
    std::vector<Entry> take_all();

    // The file layer's serialised text of the value at `index` (null until it sets one), kept
    // until that value changes, so a save re-serialises only what changed. Shared, so that a
    // save's snapshot takes it without copying while the area lock is held.
    const std::shared_ptr<const std::string>& saved_text(size_t index) const { return saved_texts_[index]; }
    // Every put gives its value a version no other value of the area has had.
    uint64_t version(size_t index) const { return versions_[index]; }
    // Keeps `text` for the value at `index` if it is still the version it was made from (a save
    // serialises outside the lock, and the value may have changed or moved meanwhile).
    void keep_saved_text(size_t index, uint64_t version, std::shared_ptr<const std::string> text);

    // What the file layer keeps with the "local" area (store_file.hpp).
    std::optional<std::filesystem::path> file_path;  // absent for "session"
    std::shared_ptr<SecretVault> vault;
    // The saves' writes to `vault`, made on a thread of their own (keychain_writes.hpp).
    std::shared_ptr<KeychainWrites> keychain_writes;
    std::shared_ptr<WriterSignal> writer_signal;  // present once the writer runs
    bool needs_vault = false;                  // the file held secrets in plain text
    // Secrets whose keychain read failed at load: the file keeps their marker while they are
    // still the empty text they loaded as. Removing the key forgets them.
    std::unordered_set<std::string> unread_secrets;
    // By vault name. A save the keychain refuses falls back on this copy while the value is
    // still the same, so an unchanged secret is never dropped from the file.
    std::unordered_map<std::string, KeptSecret> kept_secrets;
    // Secrets the keychain refused at the last save that no copy keeps: they live in memory
    // only and are gone after a restart.
    std::set<std::string> unsaved_secrets;
    // By vault name: the log line of the keychain's refusal at the last save, so that a secret
    // refused save after save is logged once, and again only when what happens to it changes.
    std::unordered_map<std::string, std::string> logged_refusals;
    size_t last_file_size = 0;  // to size the next save's buffer

    // Signals the writer, when there is one.
    void signal_writer() const;

private:
    void forget_unread_secrets(std::string_view key);

    std::vector<Entry> entries_;
    std::vector<std::shared_ptr<const std::string>> saved_texts_;  // parallel to entries_
    std::vector<uint64_t> versions_;                               // parallel to entries_
    uint64_t next_version_ = 1;
    std::unordered_map<std::string, size_t, StoreKeyHash, std::equal_to<>> index_;
};

// Computes the value to store from the current one (nullopt when the key is missing); answering
// nullopt leaves the key as it is. Runs under the area lock: it must not call the store.
using StoreUpdateFn = std::function<std::optional<Json>(std::optional<Json> current)>;

class Store {
public:
    static constexpr size_t kChangeSlots = 64;

    Store(asio::any_io_executor executor, StoreArea local, StoreArea session);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Reads with the rules of the pages' storage API: keys null → the whole area; a text → that
    // key; an array → its text elements that exist, each once; an object → stored values with its
    // members as defaults; anything else → {}. Values are copies.
    Json store_get_items(std::string_view area, const Json& keys) const;

    // Merges the members of `items` (an object; anything else changes nothing), publishes the
    // change set and returns it. A value equal to the stored one (1 and 1.0 differ) is skipped.
    Json store_write_area(std::string_view area, const Json& items);
    // The same with the items moved in (each value is copied once, into its change record) and
    // the change set answered as the very one the channel carries.
    ChangeSet store_write_items(std::string_view area, Json items);
    Json store_remove_items(std::string_view area, const std::vector<std::string>& keys);
    // Empties the area; the change set lists every old entry in area order.
    Json store_clear_area(std::string_view area);

    // One "local" key, saved to the file but never published: its callers send their own events
    // and need no change set, so none is built. True when the value changed.
    bool store_set_key(std::string_view key, Json value);
    // The same for a change made in place under the area lock (StoreArea::edit): no copy of the
    // value goes out of the store and back. fn must not call the store.
    bool store_edit_key(std::string_view key, const std::function<bool(Json&)>& fn);

    Json store_get(std::string_view key) const;                  // null when missing
    std::optional<Json> store_read(std::string_view key) const;  // nullopt when missing
    // Reads one "local" value where it lies (nullptr when missing), under the area lock: for a
    // reader that needs a little of a large value, which store_read would copy whole. fn must
    // not call the store nor keep the pointer.
    void store_read_in_place(std::string_view key, const std::function<void(const Json*)>& fn) const;

    // Atomic read-modify-write of one key under the area lock, so that tasks appending to a
    // shared list never lose each other's entries. Publishes like store_write_area.
    Json store_update(std::string_view area, std::string_view key, const StoreUpdateFn& fn);
    // The same on the "local" area, but the change set goes only to the caller (who tells the
    // pages itself) and never on the change channel: the brain's watchers do not see it.
    Json store_update_unannounced(std::string_view key, const StoreUpdateFn& fn);
    // The same with the value changed where it lies: fn changes the stored value (null when the
    // key is missing) and answers whether it changed it. For large values: the old value is
    // copied once into the change set and the new one once, and nothing compares them.
    ChangeSet store_edit(std::string_view area, std::string_view key, const std::function<bool(Json&)>& fn);

    // Sees every change published after this call; more than 64 behind loses the oldest.
    Broadcast<StoreChange>::Receiver subscribe();
    // Counts the changes published after this call that `counts` picks, holding none of them.
    // `counts` runs in the publisher's call and must not call the store.
    Broadcast<StoreChange>::Counter count_changes(std::function<bool(const StoreChange&)> counts);

    // Held by the file layer for a whole save, so that saves run one after another while the
    // area lock is held only to take the snapshot and to record what the save kept.
    std::mutex& save_mutex() { return save_mutex_; }

    // Runs fn(StoreArea&) under the area's lock. For the file layer (flush, writer set-up); fn
    // must not call the store.
    template <class F>
    decltype(auto) with_area(std::string_view area, F&& fn) {
        LockedArea& a = pick(area);
        std::lock_guard lock(a.mutex);
        return std::forward<F>(fn)(a.area);
    }

private:
    struct LockedArea {
        explicit LockedArea(StoreArea a) : area(std::move(a)) {}
        mutable std::mutex mutex;
        StoreArea area;
    };

    LockedArea& pick(std::string_view area);
    const LockedArea& pick(std::string_view area) const;
    Json merge_items(std::string_view area, const Json& items);
    ChangeSet send_store_change(std::string_view area, Json changes);

    LockedArea local_;
    LockedArea session_;
    Broadcast<StoreChange> changes_;
    std::mutex save_mutex_;
};

}  // namespace velmora
