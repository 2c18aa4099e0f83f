#include "shell/store/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/ranges.h>

#include "platform/log.hpp"
#include "shell/store/write_failure.hpp"
#include "util/text.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLegacyFileName = "quillet-store.json";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

fs::path sibling(const fs::path& file, std::string_view suffix) {
    fs::path p = file;
    p += std::string(suffix);
    return p;
}

// ---- reading -------------------------------------------------------------------------------

enum class ReadOutcome { ok, missing, failed };

ReadOutcome read_whole_file(const fs::path& file, std::string& text, std::string& error) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadOutcome::missing;
        error = file.string() + ": " + errno_text(errno);
        return ReadOutcome::failed;
    }
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = file.string() + ": " + errno_text(errno);
            ::close(fd);
            return ReadOutcome::failed;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ReadOutcome::ok;
}

// A file the program cannot use is kept under another name instead of being overwritten by the
// next save: it may be the user's only copy of their data.
void set_aside(const fs::path& file) {
    std::error_code ec;
    fs::rename(file, sibling(file, ".corrupt-" + std::to_string(now_ms())), ec);
}

const char* type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::string: return "text";
        case Json::value_t::array: return "array";
        default: return v.is_number() ? "number" : "value";
    }
}

// The members of the file's object, or an empty object when the file is missing or unusable.
Json read_store_object(const fs::path& file) {
    std::string text;
    std::string error;
    switch (read_whole_file(file, text, error)) {
        case ReadOutcome::missing: return Json::object();
        case ReadOutcome::failed:
            log_event("store", "read error, starting fresh: {}", error);
            set_aside(file);
            return Json::object();
        case ReadOutcome::ok: break;
    }
    if (!is_valid_utf8(text)) {
        log_event("store", "read error, starting fresh: {} is not valid UTF-8 text", file.string());
        set_aside(file);
        return Json::object();
    }
    auto parsed = parse_json(text);
    if (!parsed) {
        set_aside(file);
        log_event("store", "failed to load, starting fresh: {}", parsed.error());
        return Json::object();
    }
    if (!parsed->is_object()) {
        set_aside(file);
        log_event("store", "failed to load, starting fresh: the file holds a JSON {} instead of an object",
                  type_name(*parsed));
        return Json::object();
    }
    return std::move(*parsed);
}

// ---- secrets -------------------------------------------------------------------------------

// Applies `step(vault name, value)` to the secrets inside a "settings" object: every member of
// "keys", then "custom"."apiKey", "local"."apiKey" and "googleClientSecret". A step answering
// false drops that member.
void vault_settings_secrets(Json& settings, const std::function<bool(const std::string&, Json&)>& step) {
    if (!settings.is_object()) return;
    if (auto keys = settings.find("keys"); keys != settings.end() && keys->is_object()) {
        std::vector<std::string> dropped;
        for (auto it = keys->begin(); it != keys->end(); ++it) {
            if (!step("settings.keys." + it.key(), it.value())) dropped.push_back(it.key());
        }
        for (const auto& k : dropped) keys->erase(k);
    }
    for (const char* endpoint : {"custom", "local"}) {
        auto holder = settings.find(endpoint);
        if (holder == settings.end() || !holder->is_object()) continue;
        auto key = holder->find("apiKey");
        if (key == holder->end()) continue;
        if (!step(std::string("settings.") + endpoint + ".apiKey", *key)) holder->erase("apiKey");
    }
    if (auto secret = settings.find("googleClientSecret"); secret != settings.end()) {
        if (!step("settings.googleClientSecret", *secret)) settings.erase("googleClientSecret");
    }
}

// Every secret inside one top-level value of the area: the value itself for a secret key, the
// secrets inside "settings" for that key. For reading only: a step's answer is ignored.
void visit_secrets(const std::string& key, Json& value, const std::function<bool(const std::string&, Json&)>& step) {
    if (is_secret_key(key)) step(key, value);
    else if (key == "settings") vault_settings_secrets(value, step);
}

// What the keychain answered for each name; a name it did not answer in time is missing.
using KeychainAnswers = std::unordered_map<std::string, Result<std::optional<std::string>>>;

// Reads `names` on a thread of their own, so that a keychain that never answers (a locked
// collection waiting for a prompt nobody sees, a hung daemon) holds start-up for `limit` at most.
// Reads still running then are left to finish on that thread and their answers are dropped.
KeychainAnswers read_secrets_within(std::shared_ptr<SecretVault> vault, std::vector<std::string> names,
                                    std::chrono::milliseconds limit) {
    KeychainAnswers answers;
    if (names.empty()) return answers;
    if (!vault) {
        for (auto& name : names) answers.emplace(std::move(name), fail("There is no keychain."));
        return answers;
    }
    struct Reads {
        std::mutex mutex;
        std::condition_variable done;
        KeychainAnswers answers;
        bool finished = false;
        bool abandoned = false;
    };
    auto reads = std::make_shared<Reads>();
    std::thread([reads, vault = std::move(vault), names = std::move(names)] {
        for (const auto& name : names) {
            {
                std::lock_guard lock(reads->mutex);
                if (reads->abandoned) return;
            }
            auto got = vault->get(name);
            std::lock_guard lock(reads->mutex);
            reads->answers.emplace(name, std::move(got));
        }
        {
            std::lock_guard lock(reads->mutex);
            reads->finished = true;
        }
        reads->done.notify_all();
    }).detach();
    std::unique_lock lock(reads->mutex);
    reads->done.wait_for(lock, limit, [&] { return reads->finished; });
    reads->abandoned = true;
    return std::exchange(reads->answers, {});
}

// On load: a marker becomes the keychain's value again.
void unvault_secret(StoreArea& area, const std::string& name, Json& value, KeychainAnswers& answers) {
    if (!is_vault_marker(value)) return;
    auto answer = answers.find(name);
    if (answer == answers.end() || !answer->second) {
        if (answer != answers.end()) log_event("store", "could not read {}: vault backend unavailable", name);
        // The file keeps its marker until this value changes, so the entry is found again once
        // the keychain answers.
        area.unread_secrets.insert(name);
        value = "";
        return;
    }
    auto& got = *answer->second;
    if (!got) {
        value = "";
        return;
    }
    auto parsed = parse_json(*got);
    value = parsed ? std::move(*parsed) : Json(std::move(*got));
    area.kept_secrets[name] = KeptSecret{true, dump_json(value)};
}

// What a save takes of the area under its lock: the file it goes to, every entry (a value
// serialised at an earlier save as that shared text, any other value as a copy), and what the
// vault pass needs. Everything after that runs without the lock.
struct SnapshotEntry {
    std::string key;
    std::shared_ptr<const std::string> text;  // null: `value` is serialised by this save
    Json value;
    size_t index = 0;
    uint64_t version = 0;
};

struct StoreSnapshot {
    fs::path file;
    std::vector<SnapshotEntry> entries;
    std::shared_ptr<KeychainWrites> writes;  // none: there is no keychain
    std::unordered_set<std::string> unread;
    std::unordered_map<std::string, KeptSecret> kept;
    std::unordered_map<std::string, std::string> logged_refusals;
    size_t size_hint = 0;
};

// What a save leaves for the area: the texts it serialised and where each secret now is.
struct SaveOutcome {
    struct Text {
        size_t index;
        uint64_t version;
        std::shared_ptr<const std::string> text;
    };
    std::vector<Text> texts;
    std::unordered_set<std::string> still_unread;
    std::unordered_map<std::string, KeptSecret> kept;
    std::set<std::string> unsaved;
    std::unordered_map<std::string, std::string> refusals;  // see StoreArea::logged_refusals
    WriteOutcome write;
    size_t file_size = 0;
};

// Values whose file form passes through the vault on every save instead of being kept as text.
bool holds_secrets(const std::string& key, const Json& value) {
    return is_secret_key(key) || (key == "settings" && value.is_object());
}

StoreSnapshot take_snapshot(const StoreArea& area) {
    StoreSnapshot snap;
    snap.file = *area.file_path;
    snap.writes = area.keychain_writes;
    snap.unread = area.unread_secrets;
    snap.kept = area.kept_secrets;
    snap.logged_refusals = area.logged_refusals;
    snap.size_hint = area.last_file_size;
    snap.entries.reserve(area.size());
    for (size_t i = 0; i < area.size(); ++i) {
        const auto& [key, value] = area.entries()[i];
        SnapshotEntry e{key, nullptr, Json(), i, area.version(i)};
        if (!holds_secrets(key, value)) e.text = area.saved_text(i);
        if (!e.text) e.value = value;
        snap.entries.push_back(std::move(e));
    }
    return snap;
}

// On save: what the file holds in place of each secret. A first walk hands the keychain the
// writes the save needs, `settle` waits for them within the keychain's bound, and a second walk
// answers for each secret what the file holds, or false when it must stay out.
class VaultPass {
public:
    VaultPass(StoreSnapshot& snap, SaveOutcome& out) : snap_(snap), out_(out) {}

    void ask(const std::string& name, const Json& value) {
        if (is_unread(name, value) || !needs_vaulting(value)) return;
        std::string& text = texts_[name] = dump_json(value);
        KeychainWrites* writes = snap_.writes.get();
        if (!writes) return;
        const auto known = writes->outcome(name, text);
        if (known == KeychainWrites::State::stored) return;
        if (known == KeychainWrites::State::pending) {
            waiting_ = true;
            return;
        }
        // The keychain already holds exactly this value: nothing to write.
        auto kept = snap_.kept.find(name);
        if (!known && !writes->knows(name) && kept != snap_.kept.end() && kept->second.in_keychain &&
            kept->second.text == text)
            return;
        writes->request(name, text);
        waiting_ = true;
    }

    void settle() {
        if (waiting_) snap_.writes->wait();
    }

    bool step(const std::string& name, Json& value) {
        if (is_unread(name, value)) {
            out_.still_unread.insert(name);
            value = std::string(kVaultMarker);
            return true;
        }
        if (!needs_vaulting(value)) return true;
        auto found = texts_.find(name);
        std::string text = found != texts_.end() ? std::move(found->second) : dump_json(value);
        auto kept = snap_.kept.find(name);
        const auto written = snap_.writes ? snap_.writes->outcome(name, text) : std::nullopt;
        if (written == KeychainWrites::State::stored) {
            snap_.writes->forget(name);
            value = std::string(kVaultMarker);
            out_.kept[name] = KeptSecret{true, std::move(text)};
            return true;
        }
        if (!written && snap_.writes && kept != snap_.kept.end() && kept->second.in_keychain && kept->second.text == text) {
            value = std::string(kVaultMarker);
            out_.kept[name] = std::move(kept->second);
            return true;
        }
        // Not in the keychain: refused, or not answered within the bound. A secret the keychain
        // takes later is saved with its marker then; until that, it must not reach the file in
        // plain text.
        std::string reason;
        if (written == KeychainWrites::State::pending)
            reason = fmt::format("the keychain did not store it within {} ms", snap_.writes->limit().count());
        else if (text.size() > kKeychainEntryLimit)
            reason = fmt::format("secret exceeds safe keyring size ({} bytes)", text.size());
        else
            reason = "OS keychain unavailable";
        // The same value as the file holds in plain text (as an older version wrote it): that
        // copy stays until the keychain takes the value, so nothing is lost.
        if (kept != snap_.kept.end() && kept->second.text == text) {
            refused(name, fmt::format("{} stays in the store file as it was: {}", name, reason));
            out_.kept[name] = std::move(kept->second);
            return true;
        }
        refused(name, fmt::format("{} kept out of the store file: {}", name, reason));
        out_.unsaved.insert(name);
        return false;
    }

private:
    // A secret the keychain did not give at start, still the empty text it loaded as: the file
    // keeps its marker.
    bool is_unread(const std::string& name, const Json& value) const {
        return snap_.unread.count(name) && value.is_string() && value.get_ref<const std::string&>().empty();
    }

    // The keychain is asked again at every save, but a refusal the last save already logged in
    // the same words is not logged again: a refusing keychain would otherwise fill the log.
    void refused(const std::string& name, std::string line) {
        auto before = snap_.logged_refusals.find(name);
        if (before == snap_.logged_refusals.end() || before->second != line) log_event("store", "{}", line);
        out_.refusals[name] = std::move(line);
    }

    StoreSnapshot& snap_;
    SaveOutcome& out_;
    std::unordered_map<std::string, std::string> texts_;  // each secret's JSON text, by vault name
    bool waiting_ = false;
};

// ---- writing -------------------------------------------------------------------------------

void append_member_text(std::string& out, bool& first, const std::string& key, const Json& value) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    append_json_text(out, value);
}

// The file's text: the snapshot in its order, secrets replaced. Serialised member by member, so
// a large area is never copied whole.
std::string file_text(StoreSnapshot& snap, SaveOutcome& outcome) {
    VaultPass pass(snap, outcome);
    for (auto& e : snap.entries) {
        visit_secrets(e.key, e.value, [&](const std::string& name, Json& v) {
            pass.ask(name, v);
            return true;
        });
    }
    pass.settle();
    std::string out;
    // Growing a multi-megabyte text step by step copies it over and over.
    out.reserve(snap.size_hint + snap.size_hint / 8 + 64);
    out += '{';
    bool first = true;
    for (auto& e : snap.entries) {
        if (is_secret_key(e.key)) {
            if (pass.step(e.key, e.value)) append_member_text(out, first, e.key, e.value);
        } else if (e.key == "settings" && e.value.is_object()) {
            vault_settings_secrets(e.value, [&](const std::string& name, Json& v) { return pass.step(name, v); });
            append_member_text(out, first, e.key, e.value);
        } else {
            // Secrets go through the vault on every save; everything else is serialised once.
            if (!e.text) {
                auto text = std::make_shared<std::string>();
                append_json_text(*text, e.value);
                e.text = text;
                outcome.texts.push_back({e.index, e.version, std::move(text)});
            }
            if (!first) out += ',';
            first = false;
            append_json_string(out, e.key);
            out += ':';
            out += *e.text;
        }
    }
    out += '}';
    outcome.file_size = out.size();
    return out;
}

// The errno of the write that failed; 0 when all of `text` was written.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

WriteFailure write_failure(std::string_view what, const fs::path& path, int err) {
    return WriteFailure{err, fmt::format("{} failed: {}: {}", what, path.string(), errno_text(err))};
}

// The ".tmp" sibling is written and synced before it replaces the file, so the file on disk
// is always a complete save, old or new.
WriteOutcome write_through_sibling(const fs::path& file, std::string_view text) {
    const fs::path tmp = sibling(file, ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return write_failure("write", tmp, errno);
    int err = write_all(fd, text);
    // A full disk may only show when the data is flushed (delayed allocation) or at close.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return write_failure("write", tmp, err);
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const int rename_err = errno;
        ::unlink(tmp.c_str());
        return write_failure("rename", file, rename_err);
    }
    // The rename itself reaches the disk only with the folder.
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

// ---- the pages' notices --------------------------------------------------------------------

// Which secrets the keychain would not keep at the last save (they are gone after a restart)
// and which it did not give at start; null when there are none.
Json keychain_notice(const StoreArea& area) {
    if (area.unsaved_secrets.empty() && area.unread_secrets.empty()) return Json();
    std::vector<std::string> unread(area.unread_secrets.begin(), area.unread_secrets.end());
    std::sort(unread.begin(), unread.end());
    return Json{{"unsaved", area.unsaved_secrets}, {"unread", unread}};
}

// Brings both "session" notices up to date: the keychain's (null: all is well) and the last
// save's failure (none: the file was written, or no save has run yet). Answers the change set of
// the two. Never called with the "local" lock held: no operation holds both areas' locks.
Json post_store_notices(Store& store, Json keychain, const WriteOutcome& write) {
    Json items = Json::object();
    std::vector<std::string> cleared;
    if (keychain.is_null()) cleared.emplace_back(kKeychainNoticeKey);
    else items[std::string(kKeychainNoticeKey)] = std::move(keychain);
    if (write) items[std::string(kSaveFailureKey)] = Json{{"reason", write_failure_reason(write->error)}};
    else cleared.emplace_back(kSaveFailureKey);
    Json changes = store.store_write_area("session", items);
    Json removed = store.store_remove_items("session", cleared);
    for (auto& [key, change] : removed.items()) changes[key] = std::move(change);
    return changes;
}

// ---- migration -----------------------------------------------------------------------------

Result<void> copy_into_place(const fs::path& from, const fs::path& to) {
    std::string text;
    std::string error;
    if (read_whole_file(from, text, error) != ReadOutcome::ok) return fail(error.empty() ? from.string() + ": missing" : error);
    if (auto failed = write_through_sibling(to, text)) return fail(failed->text);
    return {};
}

bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

std::optional<fs::path> earlier_store_config_home() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
    return std::nullopt;
}

void migrate_earlier_store(const fs::path& folder, const std::optional<fs::path>& config_home) {
    const fs::path file = folder / kStoreFileName;
    if (exists_quietly(file)) return;
    if (config_home) {
        bool found = false;
        for (const char* dir : {"AI Velmora OS", "Quillet", "ai-velmora-os-desktop"}) {
            for (std::string_view name : {kStoreFileName, kLegacyFileName}) {
                const fs::path candidate = *config_home / dir / name;
                if (!exists_quietly(candidate)) continue;
                if (auto r = copy_into_place(candidate, file)) {
                    log_event("store", "migrated Electron store from {}", candidate.string());
                } else {
                    log_event("store", "Electron store migration failed: {}", r.error());
                }
                found = true;
                break;
            }
            if (found) break;
        }
    }
    const fs::path legacy = folder / kLegacyFileName;
    if (!exists_quietly(file) && exists_quietly(legacy)) {
        std::error_code ec;
        fs::rename(legacy, file, ec);
        if (ec) log_event("store", "legacy store migration failed: {}", ec.message());
        else log_event("store", "migrated legacy store file to {}", kStoreFileName);
    }
}

StoreArea load_store(const std::optional<fs::path>& file, std::shared_ptr<SecretVault> vault,
                     std::chrono::milliseconds keychain_wait, std::chrono::milliseconds keychain_write_limit) {
    StoreArea area;
    area.vault = std::move(vault);
    area.file_path = file;
    if (!file) return area;
    if (area.vault) area.keychain_writes = std::make_shared<KeychainWrites>(area.vault, keychain_write_limit);

    Json object = read_store_object(*file);
    auto& members = object.get_ref<Json::object_t&>();
    std::vector<std::string> marked;
    for (auto& [key, value] : members) {
        visit_secrets(key, value, [&](const std::string& name, Json& v) {
            if (is_vault_marker(v)) marked.push_back(name);
            return true;
        });
    }
    KeychainAnswers answers = read_secrets_within(area.vault, marked, keychain_wait);
    std::vector<std::string> unanswered;
    for (const auto& name : marked)
        if (!answers.count(name)) unanswered.push_back(name);
    if (!unanswered.empty()) {
        log_event("store", "the keychain did not answer within {} ms; starting without {}", keychain_wait.count(),
                  fmt::join(unanswered, ", "));
    }
    for (auto& [key, value] : members) {
        visit_secrets(key, value, [&](const std::string& name, Json& v) {
            if (needs_vaulting(v)) {
                // In plain text, as an older version wrote it: the file keeps this copy until
                // the keychain has taken the value.
                area.needs_vault = true;
                area.kept_secrets[name] = KeptSecret{false, dump_json(v)};
            }
            unvault_secret(area, name, v, answers);
            return true;
        });
        area.put(key, std::move(value));
    }
    return area;
}

namespace {

// Serialises, hands secrets to the keychain and writes the file: no lock of the store is held.
SaveOutcome write_snapshot(StoreSnapshot& snap, const std::string& logged_failure) {
    SaveOutcome outcome;
    const std::string text = file_text(snap, outcome);
    std::error_code ec;
    if (snap.file.has_parent_path()) fs::create_directories(snap.file.parent_path(), ec);
    outcome.write = write_through_sibling(snap.file, text);
    // Tried again and again while the disk stays full: the log gets the failure once, and again
    // only when it changes.
    if (outcome.write && outcome.write->text != logged_failure) log_event("store", "{}", outcome.write->text);
    return outcome;
}

void keep_outcome(StoreArea& area, SaveOutcome& outcome) {
    for (auto& t : outcome.texts) area.keep_saved_text(t.index, t.version, std::move(t.text));
    // A secret removed while the save ran stays forgotten.
    std::erase_if(outcome.still_unread, [&](const std::string& name) { return !area.unread_secrets.count(name); });
    area.unread_secrets = std::move(outcome.still_unread);
    area.kept_secrets = std::move(outcome.kept);
    area.unsaved_secrets = std::move(outcome.unsaved);
    area.logged_refusals = std::move(outcome.refusals);
    area.last_file_size = outcome.file_size;
}

// What a save came to: the "session" notices it changed, and whether the file was written.
struct SaveResult {
    Json notices = Json::object();
    WriteOutcome write;
    fs::path file;
};

// `logged_failure`: the log line of a failure the caller has logged already and that is not
// logged again.
SaveResult save_once(Store& store, const std::string& logged_failure = {}) {
    // Saves run one at a time, each writing a snapshot taken after the one before was written,
    // so the last save writes the last state. The area lock is held only while the snapshot is
    // taken and while the save's outcome is recorded: the keychain, serialising and fsync run
    // without it, and readers and writers of the store never wait for them.
    std::lock_guard saving(store.save_mutex());
    auto snap = store.with_area("local", [](StoreArea& area) -> std::optional<StoreSnapshot> {
        if (!area.file_path) return std::nullopt;
        return take_snapshot(area);
    });
    if (!snap) return {};
    SaveOutcome outcome = write_snapshot(*snap, logged_failure);
    Json notice = store.with_area("local", [&](StoreArea& area) {
        keep_outcome(area, outcome);
        return keychain_notice(area);
    });
    return SaveResult{post_store_notices(store, std::move(notice), outcome.write), std::move(outcome.write),
                      std::move(snap->file)};
}

// The keys of the "local" area that the store file lacks or holds with another value, and the
// keys it holds that the area no longer has: what is lost when the program ends now. A secret
// counts as in the file when the file holds its marker and the keychain has its value.
std::vector<std::string> keys_not_in_file(Store& store, const fs::path& file) {
    std::string text;
    std::string error;
    Json saved = Json::object();
    if (read_whole_file(file, text, error) == ReadOutcome::ok) {
        if (auto parsed = parse_json(text); parsed && parsed->is_object()) saved = std::move(*parsed);
    }
    return store.with_area("local", [&](StoreArea& area) {
        const auto file_form = [&](const std::string& name, Json& v) {
            if (area.unread_secrets.count(name) && v.is_string() && v.get_ref<const std::string&>().empty()) {
                v = std::string(kVaultMarker);
            } else if (needs_vaulting(v)) {
                auto kept = area.kept_secrets.find(name);
                if (kept != area.kept_secrets.end() && kept->second.in_keychain && kept->second.text == dump_json(v))
                    v = std::string(kVaultMarker);
            }
            return true;
        };
        std::vector<std::string> keys;
        for (const auto& [key, value] : area.entries()) {
            const Json* on_disk = json_member(saved, key);
            bool same = false;
            if (on_disk && holds_secrets(key, value)) {
                Json copy = value;
                visit_secrets(key, copy, file_form);
                same = json_equal(copy, *on_disk);
            } else if (on_disk) {
                same = json_equal(value, *on_disk);
            }
            if (!same) keys.push_back(key);
        }
        for (auto it = saved.begin(); it != saved.end(); ++it)
            if (!area.find(it.key())) keys.push_back(it.key());
        return keys;
    });
}

// The log line of an exit whose last save failed: what the file lacks, by key name only (a
// value may be a secret or a whole conversation).
std::string lost_at_exit(Store& store, const SaveResult& failed) {
    constexpr size_t kNamed = 20;
    const std::string reason = write_failure_reason(failed.write->error);
    std::vector<std::string> keys = keys_not_in_file(store, failed.file);
    if (keys.empty()) return fmt::format("the save at quitting failed ({}); the file already holds every change", reason);
    std::sort(keys.begin(), keys.end());
    const size_t more = keys.size() > kNamed ? keys.size() - kNamed : 0;
    keys.resize(keys.size() - more);
    return fmt::format("could not save before quitting ({}); lost: {} {} of the \"local\" area changed since the last "
                       "good save: {}{}",
                       reason, keys.size() + more, keys.size() + more == 1 ? "key" : "keys", fmt::join(keys, ", "),
                       more ? fmt::format(" and {} more", more) : std::string());
}

}  // namespace

Json save_store(Store& store) { return save_once(store).notices; }

void store_flush(Store& store) {
    SaveResult saved = save_once(store);
    if (saved.write) log_event("store", "{}", lost_at_exit(store, saved));
}

std::chrono::milliseconds next_save_retry_wait(std::chrono::milliseconds last, const StoreWriterTimes& times) {
    if (last <= std::chrono::milliseconds::zero()) return std::min(times.retry_first, times.retry_longest);
    return std::min(last * 2, times.retry_longest);
}

StoreWriter::StoreWriter(std::shared_ptr<Store> store, StoreWriterTimes times)
    : store_(std::move(store)), times_(times), signal_(std::make_shared<WriterSignal>()) {
    times_.bound = std::max(times_.bound, times_.quiet);
    store_->with_area("local", [&](StoreArea& area) {
        area.writer_signal = signal_;
        // A secret a save had to leave out of the file goes in with the next save once stored.
        if (area.keychain_writes) area.keychain_writes->wake_on_late_success(signal_);
    });
    thread_ = std::thread([this] { run(); });
}

StoreWriter::~StoreWriter() { stop(); }

void StoreWriter::stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    store_->with_area("local", [&](StoreArea& area) {
        if (area.writer_signal == signal_) area.writer_signal.reset();
    });
    signal_->close();
    thread_.join();
}

void StoreWriter::wait_for_quiet(std::chrono::steady_clock::time_point first,
                                 std::chrono::steady_clock::duration last_save) const {
    using Clock = std::chrono::steady_clock;
    // The save itself takes time (the keychain, fsync on a busy disk): it starts early enough
    // to end within the bound, judging by the last one, and never later than 3/4 of it.
    const Clock::duration bound = times_.bound;
    const Clock::duration margin = std::clamp<Clock::duration>(2 * last_save, bound / 4, bound / 2);
    const Clock::time_point latest = first + bound - margin;
    for (;;) {
        const Clock::duration left = latest - Clock::now();
        if (left <= Clock::duration::zero()) return;
        const auto wait = std::min(times_.quiet, std::chrono::ceil<std::chrono::milliseconds>(left));
        if (!signal_->wait_for(wait)) return;
    }
}

void StoreWriter::run() {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> retry_at;  // set while saves fail
    std::chrono::milliseconds retry_wait{0};
    Clock::time_point last_save_started = Clock::now();
    Clock::duration last_save{0};
    std::string logged_failure;  // while saves fail: the failure the log has
    uint64_t failed = 0;
    for (;;) {
        const Clock::time_point before = Clock::now();
        bool changed = true;
        if (!retry_at) {
            if (!signal_->wait()) return;
        } else {
            const auto left = std::max(Clock::duration::zero(), *retry_at - before);
            changed = signal_->wait_for(std::chrono::ceil<std::chrono::milliseconds>(left));
            // A stop meanwhile ends the thread: the exit's own save is the last try.
            if (!changed && stopping_) return;
        }
        if (changed) {
            // A signal that was already waiting came during the last save, after its snapshot.
            const Clock::time_point woke = Clock::now();
            wait_for_quiet(woke - before < std::chrono::milliseconds(1) ? last_save_started : woke, last_save);
        }
        last_save_started = Clock::now();
        SaveResult saved = save_once(*store_, logged_failure);
        last_save = Clock::now() - last_save_started;
        if (saved.write) {
            logged_failure = saved.write->text;
            ++failed;
            retry_wait = next_save_retry_wait(retry_wait, times_);
            retry_at = Clock::now() + retry_wait;
        } else {
            if (failed > 0) log_event("store", "saved {} again after {} failed {}", saved.file.string(), failed, failed == 1 ? "try" : "tries");
            logged_failure.clear();
            failed = 0;
            retry_wait = std::chrono::milliseconds::zero();
            retry_at.reset();
        }
        std::shared_ptr<StorageEventSink> events;
        {
            std::lock_guard lock(mutex_);
            events = events_;
        }
        if (events && !saved.notices.empty()) {
            events->emit_storage_changed("session", std::make_shared<const Json>(std::move(saved.notices)));
        }
        {
            std::lock_guard lock(mutex_);
            ++flushes_;
        }
        flushed_.notify_all();
    }
}

void StoreWriter::set_events(std::shared_ptr<StorageEventSink> events) {
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
}

uint64_t StoreWriter::flushes() const {
    std::lock_guard lock(mutex_);
    return flushes_;
}

bool StoreWriter::wait_for_flushes(uint64_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    return flushed_.wait_for(lock, deadline, [&] { return flushes_ >= count; });
}

OpenedStore open_store(asio::any_io_executor executor, const StoreOpenOptions& options) {
    std::error_code ec;
    fs::create_directories(options.folder, ec);
    migrate_earlier_store(options.folder, options.config_home);
    StoreArea local =
        load_store(options.folder / kStoreFileName, options.vault, options.keychain_wait, options.keychain_write_limit);
    StoreArea session = load_store(std::nullopt, options.vault);
    OpenedStore opened;
    opened.store = std::make_shared<Store>(std::move(executor), std::move(local), std::move(session));
    opened.writer = std::make_unique<StoreWriter>(
        opened.store, StoreWriterTimes{options.debounce, options.save_bound, options.retry_first, options.retry_longest});
    // Secrets found in plain text move to the keychain now, not at the first change.
    const bool needs_vault = opened.store->with_area("local", [](StoreArea& area) {
        return std::exchange(area.needs_vault, false);
    });
    if (needs_vault) {
        save_store(*opened.store);
    } else {
        Json notice = opened.store->with_area("local", [](StoreArea& area) { return keychain_notice(area); });
        post_store_notices(*opened.store, std::move(notice), std::nullopt);
    }
    return opened;
}

namespace {

void collect_texts(const Json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        if (needs_vaulting(value)) out.push_back(value.get<std::string>());
    } else if (value.is_structured()) {
        for (const Json& v : value) collect_texts(v, out);
    }
}

}  // namespace

std::vector<std::string> stored_secret_texts(Store& store) {
    std::vector<std::string> out;
    store.with_area("local", [&out](StoreArea& area) {
        for (const auto& [key, value] : area.entries()) {
            if (!is_secret_key(key) && key != "settings") continue;
            Json copy = value;
            visit_secrets(key, copy, [&out](const std::string&, Json& secret) {
                collect_texts(secret, out);
                return true;
            });
        }
    });
    return out;
}

}  // namespace velmora
