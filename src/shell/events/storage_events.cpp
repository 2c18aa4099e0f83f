#include "shell/events/storage_events.hpp"

#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shell/app_state.hpp"
#include "shell/events/event_bus.hpp"
#include "shell/events/theme.hpp"
#include "util/json_weight.hpp"

namespace velmora {

namespace {

bool follows_key(const Json& keys, const std::string& key) {
    if (!keys.is_array()) return true;
    for (const Json& k : keys)
        if (k.is_string() && k.get_ref<const std::string&>() == key) return true;
    return false;
}

// One key of a change: its old value is read from the oldest change record of it still waiting,
// its new value from the newest (the same record when nothing was folded).
struct KeyRecords {
    const std::string* key;
    const Json* oldest;
    const Json* newest;
};

std::string write_storage_event(const std::string& area, const std::vector<KeyRecords>& changes, const Json& filter,
                                uint64_t seq) {
    const bool whole = !filter.is_object();
    const Json& keys = json_member_or_null(filter, "keys");
    const Json* old = whole ? nullptr : json_member(filter, "oldValue");
    const bool with_old = whole || (old && old->is_boolean() && old->get<bool>());
    std::string out = "{\"area\":";
    append_json_string(out, area);
    out += ",\"changes\":{";
    bool any = false;
    for (const KeyRecords& change : changes) {
        if (!whole && !follows_key(keys, *change.key)) continue;
        if (any) out += ',';
        any = true;
        append_json_string(out, *change.key);
        out += ':';
        if (with_old && change.oldest == change.newest) {
            append_json_text(out, *change.newest);
            continue;
        }
        out += '{';
        bool member = false;
        if (const Json* was = with_old ? json_member(*change.oldest, "oldValue") : nullptr) {
            out += "\"oldValue\":";
            append_json_text(out, *was);
            member = true;
        }
        if (const Json* now = json_member(*change.newest, "newValue")) {
            if (member) out += ',';
            out += "\"newValue\":";
            append_json_text(out, *now);
        }
        out += '}';
    }
    if (!any && !whole) return {};
    out += "},\"seq\":";
    out += std::to_string(seq);
    out += '}';
    return out;
}

// A "storage-changed" waiting for the UI thread. A later change of the same area takes over the
// keys it also changes: the page then gets each key once, with the newest new value and the
// oldest old value, which leaves it with the same values as every change would have.
class StorageChangeEvent final : public ShapedEvent {
public:
    StorageChangeEvent(std::string area, ChangeSet changes) : area_(std::move(area)) {
        keys_.reserve(changes->size());
        for (auto it = changes->begin(); it != changes->end(); ++it) {
            const size_t bytes = it.key().size() + json_weight(it.value());
            keys_.push_back({it.key(), changes, changes, bytes, 0});
            bytes_ += bytes;
        }
    }

    std::string text_for(const Json& filter, uint64_t seq) override {
        if (filter.is_object()) return write_storage_event(area_, records(), filter, seq);
        // Views that read all of it share one text.
        if (whole_.empty()) whole_ = write_storage_event(area_, records(), filter, seq);
        return whole_;
    }

    size_t bytes() const override { return bytes_; }

    bool absorb(ShapedEvent& older_event) override {
        auto* older = dynamic_cast<StorageChangeEvent*>(&older_event);
        if (!older || older->area_ != area_) return false;
        if (index_.empty())
            for (size_t i = 0; i < keys_.size(); ++i) index_.emplace(keys_[i].key, i);
        bool took = false;
        for (KeyChange& theirs : older->keys_) {
            auto found = index_.find(theirs.key);
            if (found == index_.end()) continue;
            KeyChange& mine = keys_[found->second];
            bytes_ -= mine.oldest_bytes;
            mine.oldest = theirs.oldest;
            mine.oldest_bytes = theirs.oldest == theirs.newest ? theirs.newest_bytes : theirs.oldest_bytes;
            bytes_ += mine.oldest_bytes;
            older->bytes_ -= theirs.newest_bytes + theirs.oldest_bytes;
            theirs.oldest.reset();  // marks it taken
            took = true;
        }
        if (!took) return false;
        std::erase_if(older->keys_, [](const KeyChange& k) { return !k.oldest; });
        older->index_.clear();
        return older->keys_.empty();
    }

private:
    struct KeyChange {
        std::string key;
        ChangeSet oldest, newest;  // the change sets holding its oldest and newest record
        size_t newest_bytes;
        size_t oldest_bytes;       // 0 while it is the same change set as the newest
    };

    std::vector<KeyRecords> records() const {
        std::vector<KeyRecords> out;
        out.reserve(keys_.size());
        for (const KeyChange& k : keys_) out.push_back({&k.key, &k.oldest->at(k.key), &k.newest->at(k.key)});
        return out;
    }

    std::string area_;
    std::vector<KeyChange> keys_;
    std::unordered_map<std::string_view, size_t> index_;  // of keys_, built when it first absorbs
    size_t bytes_ = 0;
    std::string whole_;
};

}  // namespace

std::string storage_event_text(const std::string& area, const Json& changes, const Json& filter, uint64_t seq) {
    std::vector<KeyRecords> records;
    records.reserve(changes.size());
    for (auto it = changes.begin(); it != changes.end(); ++it) records.push_back({&it.key(), &it.value(), &it.value()});
    return write_storage_event(area, records, filter, seq);
}

void notify_storage_changed(AppState& state, const std::string& area, ChangeSet changes) {
    if (!changes || !changes->is_object() || changes->empty()) return;
    if (area == "local" && json_member(*changes, "settings")) apply_theme(state);
    emit_shaped(state.bus, "storage-changed", std::make_unique<StorageChangeEvent>(area, std::move(changes)));
}

void notify_storage_changed(AppState& state, const std::string& area, Json changes) {
    notify_storage_changed(state, area, std::make_shared<const Json>(std::move(changes)));
}

}  // namespace velmora
