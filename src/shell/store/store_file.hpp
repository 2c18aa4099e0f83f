#pragma once
// The store file: one compact JSON object holding the "local" area, saved by a writer thread
// shortly after the last change and once more at exit. A save writes a ".tmp" sibling, syncs it
// and renames it over the file, so a crash leaves either the old or the new file. Secrets go to
// the keychain (secret_vault.hpp) and the file holds a marker in their place.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "shell/store/keychain_writes.hpp"
#include "shell/store/secret_vault.hpp"
#include "shell/store/storage_commands.hpp"
#include "shell/store/store.hpp"

namespace velmora {

inline constexpr std::string_view kStoreFileName = "ai-velmora-os-store.json";
// The writer saves once changes have been quiet for this long...
inline constexpr std::chrono::milliseconds kStoreWriteDebounce{120};
// ...but a steady stream of changes never holds a change off the disk longer than this: a crash
// or a kill loses at most the last second.
inline constexpr std::chrono::milliseconds kStoreSaveBound{1000};
// A save that failed (a full disk, say) is tried again after the first wait, then after twice
// the wait before each time, up to the longest, until one works; changes meanwhile are saved as
// usual as well.
inline constexpr std::chrono::milliseconds kStoreRetryFirst{1000};
inline constexpr std::chrono::milliseconds kStoreRetryLongest{30000};
// How long start-up waits for the keychain to give the stored secrets back; after that the
// program starts without the ones still unanswered.
inline constexpr std::chrono::milliseconds kKeychainReadLimit{5000};
// The "session" value through which the pages learn that the keychain refused or withheld
// secrets: {"unsaved": [vault names], "unread": [vault names]}, absent when all is well.
// "unsaved" secrets were refused by the keychain and live only until the program ends; "unread"
// ones the keychain did not give at start (unreachable, or no answer in time).
inline constexpr std::string_view kKeychainNoticeKey = "__keychain";
// The "session" value through which the pages learn that the last save of the store file
// failed: {"reason": why, in plain words (write_failure.hpp)}, absent once a save succeeds.
// Changes made meanwhile live in memory only until a save works.
inline constexpr std::string_view kSaveFailureKey = "__saveFailure";

// The configuration home where earlier versions kept their store: XDG_CONFIG_HOME when it is
// an absolute path, else ~/.config; nullopt when neither is known.
std::optional<std::filesystem::path> earlier_store_config_home();

// When `folder` holds no store file: copies the first earlier store found under the
// configuration home, else moves "quillet-store.json" of `folder` into place.
void migrate_earlier_store(const std::filesystem::path& folder,
                           const std::optional<std::filesystem::path>& config_home);

// No file: an empty area (the "session" area). Otherwise the "local" area read from the file,
// its secrets fetched from the vault, waiting at most `keychain_wait` for all of them: a secret
// not read by then loads as the empty text and keeps its marker in the file. A file that cannot
// be used (unreadable, not JSON, not an object) is renamed to "<file>.corrupt-<ms>" and the
// area starts empty. Its saves wait for the keychain's writes at most `keychain_write_limit`.
StoreArea load_store(const std::optional<std::filesystem::path>& file, std::shared_ptr<SecretVault> vault,
                     std::chrono::milliseconds keychain_wait = kKeychainReadLimit,
                     std::chrono::milliseconds keychain_write_limit = kKeychainWriteLimit);

// Writes a snapshot of the "local" area to its file, then brings the pages' keychain and save
// notices up to date; answers their "session" change set (empty when neither changed). The area
// lock is held only to take the snapshot and to record the outcome, never across the keychain
// or the disk. A failed write is logged, the earlier file stays as it was, and the save notice
// says why until a save succeeds. A secret goes to the keychain only when its value differs
// from what the keychain was last given; one the keychain refuses keeps the copy the last save
// (or the load) left when its value is unchanged; a new one is left out of the file and kept in
// memory only. A refusal is logged at the first save it happens at, not again while it lasts.
// The keychain is waited for within its bound (keychain_writes.hpp); a secret it has not stored
// by then counts as refused for this save, and the writer saves again once it is stored.
Json save_store(Store& store);
// save_store for the exit path, so the last changes are kept. When this save fails too, the log
// says what is lost: how many keys of the "local" area, and which, changed since the last save
// that reached the file (names only, never values).
void store_flush(Store& store);

// Every secret text the "local" area holds (each text inside a secret that is an object, such
// as a sign-in record), for hiding them in text that leaves the program; empty texts and
// markers left out.
std::vector<std::string> stored_secret_texts(Store& store);

// The writer's waits (the constants above); tests shorten them.
struct StoreWriterTimes {
    std::chrono::milliseconds quiet = kStoreWriteDebounce;
    // Counted from the change; never shorter than `quiet`.
    std::chrono::milliseconds bound = kStoreSaveBound;
    std::chrono::milliseconds retry_first = kStoreRetryFirst;
    std::chrono::milliseconds retry_longest = kStoreRetryLongest;
};

// The wait before the next try after a failed save that came `last` after the one before it
// (zero for the first failure): retry_first, then doubling, at most retry_longest.
std::chrono::milliseconds next_save_retry_wait(std::chrono::milliseconds last, const StoreWriterTimes& times);

// The writer thread: after a change of the "local" area it waits until `quiet` passes with no
// further change, or until the change is close to `bound` old, then writes the file. A failed
// save is tried again (next_save_retry_wait) until one works, with no change needed. Stopping
// writes what is still pending.
class StoreWriter {
public:
    explicit StoreWriter(std::shared_ptr<Store> store, StoreWriterTimes times = {});
    ~StoreWriter();  // stop()
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    // Writes what is still pending and ends the thread; later changes only reach the file
    // through store_flush. Safe to call twice.
    void stop();

    // Where a change of the keychain or save notice goes after a save, so open pages learn of it.
    void set_events(std::shared_ptr<StorageEventSink> events);

    // How many times the thread has saved (written the file or failed to; each try again of a
    // failed save counts) and told the events of the notices.
    uint64_t flushes() const;
    // Waits until flushes() reaches `count`; false when `deadline` passed first.
    bool wait_for_flushes(uint64_t count, std::chrono::milliseconds deadline) const;

private:
    void run();
    // After the signal that `first` dates: returns when changes have been quiet for `quiet`, or
    // when the save must start to reach the disk within `bound` of `first`.
    void wait_for_quiet(std::chrono::steady_clock::time_point first, std::chrono::steady_clock::duration last_save) const;

    std::shared_ptr<Store> store_;
    StoreWriterTimes times_;
    std::shared_ptr<WriterSignal> signal_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable flushed_;
    uint64_t flushes_ = 0;
    std::shared_ptr<StorageEventSink> events_;
    std::thread thread_;
};

struct StoreOpenOptions {
    std::filesystem::path folder;                      // the application's data folder
    std::optional<std::filesystem::path> config_home;  // see earlier_store_config_home
    std::shared_ptr<SecretVault> vault;
    std::chrono::milliseconds debounce = kStoreWriteDebounce;  // the writer's quiet time
    std::chrono::milliseconds keychain_wait = kKeychainReadLimit;
    // The writer's other waits (StoreWriterTimes).
    std::chrono::milliseconds save_bound = kStoreSaveBound;
    std::chrono::milliseconds retry_first = kStoreRetryFirst;
    std::chrono::milliseconds retry_longest = kStoreRetryLongest;
    std::chrono::milliseconds keychain_write_limit = kKeychainWriteLimit;  // see load_store
};

struct OpenedStore {
    std::shared_ptr<Store> store;
    std::unique_ptr<StoreWriter> writer;
};

// The start-up sequence: create the folder, migrate an earlier store, load "local", create an
// empty "session", start the writer, save at once when the file held secrets in plain text, and
// set the keychain notice.
OpenedStore open_store(asio::any_io_executor executor, const StoreOpenOptions& options);

}  // namespace velmora
