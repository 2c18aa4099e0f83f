#include "shell/store/store.hpp"

namespace velmora {

namespace {

// Stores `value` under `key` unless it equals the stored value, recording the change. Compares
// before copying: pages write whole unchanged objects back often.
void merge_one(StoreArea& area, std::string_view key, const Json& value, Json& changes) {
    if (const Json* current = area.find(key); current && json_equal(*current, value)) return;
    std::optional<Json> old = area.put(key, value);
    append_new_member(changes, key, change_record(std::move(old), value));
}

// merge_one with the value moved into the area: only the change record copies it.
void merge_one_moved(StoreArea& area, std::string_view key, Json&& value, Json& changes) {
    if (const Json* current = area.find(key); current && json_equal(*current, value)) return;
    Json recorded = value;
    std::optional<Json> old = area.put(key, std::move(value));
    append_new_member(changes, key, change_record(std::move(old), std::move(recorded)));
}

// store_set_key's form: the value is moved in and no change record is built.
bool put_if_changed(StoreArea& area, std::string_view key, Json value) {
    if (const Json* current = area.find(key); current && json_equal(*current, value)) return false;
    area.put(key, std::move(value));
    return true;
}

}  // namespace

void WriterSignal::notify() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        ++pending_;
    }
    cv_.notify_one();
}

void WriterSignal::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool WriterSignal::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return pending_ > 0 || closed_; });
    if (pending_ == 0) return false;
    pending_ = 0;
    return true;
}

bool WriterSignal::wait_for(std::chrono::milliseconds quiet) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, quiet, [&] { return pending_ > 0 || closed_; })) return false;
    if (pending_ == 0) return false;
    pending_ = 0;
    return true;
}

const Json* StoreArea::find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::optional<Json> StoreArea::put(std::string_view key, Json value) {
    if (auto it = index_.find(key); it != index_.end()) {
        saved_texts_[it->second].reset();
        versions_[it->second] = next_version_++;
        return std::exchange(entries_[it->second].second, std::move(value));
    }
    index_.emplace(std::string(key), entries_.size());
    entries_.emplace_back(std::string(key), std::move(value));
    saved_texts_.emplace_back();
    versions_.push_back(next_version_++);
    return std::nullopt;
}

bool StoreArea::edit(std::string_view key, const std::function<bool(Json&)>& fn) {
    auto it = index_.find(key);
    if (it == index_.end()) {
        Json value;
        if (!fn(value)) return false;
        put(key, std::move(value));
        return true;
    }
    if (!fn(entries_[it->second].second)) return false;
    saved_texts_[it->second].reset();
    versions_[it->second] = next_version_++;
    return true;
}

void StoreArea::keep_saved_text(size_t index, uint64_t version, std::shared_ptr<const std::string> text) {
    if (index < versions_.size() && versions_[index] == version) saved_texts_[index] = std::move(text);
}

std::optional<Json> StoreArea::erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const size_t at = it->second;
    index_.erase(it);
    Json old = std::move(entries_[at].second);
    if (at + 1 != entries_.size()) {
        entries_[at] = std::move(entries_.back());
        saved_texts_[at] = std::move(saved_texts_.back());
        versions_[at] = versions_.back();
        index_.find(std::string_view(entries_[at].first))->second = at;
    }
    entries_.pop_back();
    saved_texts_.pop_back();
    versions_.pop_back();
    forget_unread_secrets(key);
    return old;
}

void StoreArea::forget_unread_secrets(std::string_view key) {
    if (unread_secrets.empty()) return;
    // "settings" holds secrets of its own, named "settings.<path>".
    if (key == "settings") {
        std::erase_if(unread_secrets, [](const std::string& name) { return name.starts_with("settings."); });
    } else {
        unread_secrets.erase(std::string(key));
    }
}

std::vector<StoreArea::Entry> StoreArea::take_all() {
    index_.clear();
    saved_texts_.clear();
    versions_.clear();
    unread_secrets.clear();
    return std::exchange(entries_, {});
}

void StoreArea::signal_writer() const {
    if (writer_signal) writer_signal->notify();
}

Store::Store(asio::any_io_executor executor, StoreArea local, StoreArea session)
    : local_(std::move(local)), session_(std::move(session)), changes_(std::move(executor), kChangeSlots) {}

Store::LockedArea& Store::pick(std::string_view area) { return area == "session" ? session_ : local_; }

const Store::LockedArea& Store::pick(std::string_view area) const {
    return area == "session" ? session_ : local_;
}

Json Store::store_get_items(std::string_view area, const Json& keys) const {
    const LockedArea& a = pick(area);
    Json result = Json::object();
    std::lock_guard lock(a.mutex);
    const StoreArea& entries = a.area;
    if (keys.is_null()) {
        result.get_ref<Json::object_t&>().reserve(entries.size());
        for (const auto& [key, value] : entries.entries()) append_new_member(result, key, value);
    } else if (keys.is_string()) {
        const auto& key = keys.get_ref<const std::string&>();
        if (const Json* value = entries.find(key)) append_new_member(result, key, *value);
    } else if (keys.is_array()) {
        std::unordered_set<std::string_view> taken;
        for (const Json& el : keys) {
            if (!el.is_string()) continue;
            const auto& key = el.get_ref<const std::string&>();
            const Json* value = entries.find(key);
            if (value && taken.insert(key).second) append_new_member(result, key, *value);
        }
    } else if (keys.is_object()) {
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            const Json* value = entries.find(it.key());
            append_new_member(result, it.key(), value ? *value : it.value());
        }
    }
    return result;
}

Json Store::merge_items(std::string_view area, const Json& items) {
    Json changes = Json::object();
    if (!items.is_object()) return changes;
    LockedArea& a = pick(area);
    std::lock_guard lock(a.mutex);
    for (auto it = items.begin(); it != items.end(); ++it) merge_one(a.area, it.key(), it.value(), changes);
    if (!changes.empty()) a.area.signal_writer();
    return changes;
}

Json Store::store_write_area(std::string_view area, const Json& items) {
    Json changes = merge_items(area, items);
    send_store_change(area, changes);
    return changes;
}

ChangeSet Store::store_write_items(std::string_view area, Json items) {
    Json changes = Json::object();
    if (items.is_object()) {
        LockedArea& a = pick(area);
        std::lock_guard lock(a.mutex);
        for (auto& [key, value] : items.get_ref<Json::object_t&>()) merge_one_moved(a.area, key, std::move(value), changes);
        if (!changes.empty()) a.area.signal_writer();
    }
    return send_store_change(area, std::move(changes));
}

Json Store::store_remove_items(std::string_view area, const std::vector<std::string>& keys) {
    Json changes = Json::object();
    {
        LockedArea& a = pick(area);
        std::lock_guard lock(a.mutex);
        for (const auto& key : keys) {
            if (auto old = a.area.erase(key)) append_new_member(changes, key, change_record(std::move(old), std::nullopt));
        }
        if (!changes.empty()) a.area.signal_writer();
    }
    send_store_change(area, changes);
    return changes;
}

Json Store::store_clear_area(std::string_view area) {
    Json changes = Json::object();
    {
        LockedArea& a = pick(area);
        std::lock_guard lock(a.mutex);
        auto old = a.area.take_all();
        changes.get_ref<Json::object_t&>().reserve(old.size());
        for (auto& [key, value] : old) append_new_member(changes, key, change_record(std::move(value), std::nullopt));
        if (!changes.empty()) a.area.signal_writer();
    }
    send_store_change(area, changes);
    return changes;
}

bool Store::store_set_key(std::string_view key, Json value) {
    std::lock_guard lock(local_.mutex);
    const bool changed = put_if_changed(local_.area, key, std::move(value));
    if (changed) local_.area.signal_writer();
    return changed;
}

bool Store::store_edit_key(std::string_view key, const std::function<bool(Json&)>& fn) {
    std::lock_guard lock(local_.mutex);
    const bool changed = local_.area.edit(key, fn);
    if (changed) local_.area.signal_writer();
    return changed;
}

Json Store::store_get(std::string_view key) const { return store_read(key).value_or(Json()); }

std::optional<Json> Store::store_read(std::string_view key) const {
    std::lock_guard lock(local_.mutex);
    return clone_opt_value(local_.area.find(key));
}

void Store::store_read_in_place(std::string_view key, const std::function<void(const Json*)>& fn) const {
    std::lock_guard lock(local_.mutex);
    fn(local_.area.find(key));
}

Json Store::store_update(std::string_view area, std::string_view key, const StoreUpdateFn& fn) {
    Json changes = Json::object();
    {
        LockedArea& a = pick(area);
        std::lock_guard lock(a.mutex);
        std::optional<Json> next = fn(clone_opt_value(a.area.find(key)));
        if (next) merge_one(a.area, key, *next, changes);
        if (!changes.empty()) a.area.signal_writer();
    }
    send_store_change(area, changes);
    return changes;
}

Json Store::store_update_unannounced(std::string_view key, const StoreUpdateFn& fn) {
    Json changes = Json::object();
    std::lock_guard lock(local_.mutex);
    std::optional<Json> next = fn(clone_opt_value(local_.area.find(key)));
    if (next) merge_one(local_.area, key, *next, changes);
    if (!changes.empty()) local_.area.signal_writer();
    return changes;
}

ChangeSet Store::store_edit(std::string_view area, std::string_view key, const std::function<bool(Json&)>& fn) {
    Json changes = Json::object();
    {
        LockedArea& a = pick(area);
        std::lock_guard lock(a.mutex);
        std::optional<Json> old = clone_opt_value(a.area.find(key));
        const bool changed = a.area.edit(key, [&](Json& value) {
            if (!fn(value)) return false;
            append_new_member(changes, key, change_record(std::move(old), value));
            return true;
        });
        if (changed) a.area.signal_writer();
    }
    return send_store_change(area, std::move(changes));
}

Broadcast<StoreChange>::Receiver Store::subscribe() { return changes_.subscribe(); }

Broadcast<StoreChange>::Counter Store::count_changes(std::function<bool(const StoreChange&)> counts) {
    return changes_.subscribe_count(std::move(counts));
}

ChangeSet Store::send_store_change(std::string_view area, Json changes) {
    auto shared = std::make_shared<const Json>(std::move(changes));
    if (!shared->empty()) changes_.send(StoreChange{std::string(area), shared});
    return shared;
}

}  // namespace velmora
