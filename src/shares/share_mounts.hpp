#pragma once
// The shares of other computers opened on this one, as the share list reports them and as the
// side panel follows them ("fs_mounts"): listing, the note shown once, and ending them.
#include <memory>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace velmora {

class Shares;
struct MountRecord;

// The "mounts" of the share list: one record per opened share, in no set order.
Json mount_records_json(Shares& shares);
// The note waiting for the person, taken so that the next list has none.
std::optional<std::string> take_share_note(Shares& shares);
void set_share_note(Shares& shares, std::string text);

// {type: "fs_mounts", mounts} to the side panel.
void emit_fs_mounts(Shares& shares);

// Lists an opened share. One that was already listed for the same share (two opens that
// overlapped) is ended, so that it cannot outlive its successor unseen.
void mounts_insert(Shares& shares, std::shared_ptr<MountRecord> record);

// Ends an opened share: out of the list, its stop signal, its client closed, its link closed
// (without waiting), then "fs_mounts". A share that is not open is left alone. With `only`, the
// share is ended only while that record is the one listed: a record's own tasks and handler end
// only their record, never one that replaced it.
void unmount_share(Shares& shares, const std::string& share_id, const std::string& reason,
                   const MountRecord* only = nullptr);

// Ends every opened share: "this computer was disconnected".
void mounts_disconnect(Shares& shares);

}  // namespace velmora
