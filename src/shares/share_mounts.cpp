#include "shares/share_mounts.hpp"

#include <vector>

#include "platform/log.hpp"
#include "shares/mount_records.hpp"
#include "shares/shares.hpp"

namespace velmora {

namespace {

constexpr std::string_view kLog = "fsmount";

// What unmounting does to a record once it is out of the list.
void end_record(MountRecord& record) {
    record.stop.fire();
    record.client->close();
    if (record.connection) record.connection->close();
}

}  // namespace

Json mount_records_json(Shares& shares) {
    return shares.mounts.list.with([](const MountList& list) {
        Json out = Json::array();
        for (const auto& [id, record] : list) out.push_back(mount_record_json(*record));
        return out;
    });
}

std::optional<std::string> take_share_note(Shares& shares) {
    return shares.mounts.note.with([](std::optional<std::string>& note) { return std::exchange(note, std::nullopt); });
}

void set_share_note(Shares& shares, std::string text) {
    shares.mounts.note.with([&](std::optional<std::string>& note) { note = std::move(text); });
}

void emit_fs_mounts(Shares& shares) {
    Json event = Json::object();
    event["type"] = "fs_mounts";
    event["mounts"] = mount_records_json(shares);
    if (shares.emit) shares.emit(std::move(event));
}

void mounts_insert(Shares& shares, std::shared_ptr<MountRecord> record) {
    const std::string id = record->share;
    auto replaced = shares.mounts.list.with([&](MountList& list) {
        auto& slot = list[id];
        return std::exchange(slot, std::move(record));
    });
    if (replaced) end_record(*replaced);
}

void unmount_share(Shares& shares, const std::string& share_id, const std::string& reason, const MountRecord* only) {
    auto record = shares.mounts.list.with([&](MountList& list) -> std::shared_ptr<MountRecord> {
        const auto it = list.find(share_id);
        if (it == list.end() || (only && it->second.get() != only)) return nullptr;
        auto out = std::move(it->second);
        list.erase(it);
        return out;
    });
    if (!record) return;
    log_event(kLog, "unmounting {}: {}", share_id, reason);
    end_record(*record);
    emit_fs_mounts(shares);
}

void mounts_disconnect(Shares& shares) {
    const auto ids = shares.mounts.list.with([](const MountList& list) {
        std::vector<std::string> out;
        for (const auto& [id, record] : list) out.push_back(id);
        return out;
    });
    for (const auto& id : ids) unmount_share(shares, id, "this computer was disconnected");
}

}  // namespace velmora
