#pragma once
// The places this computer offers to the user's other computers, kept in the store under
// "deviceShares" as an array of {id, label, kind, path, writable}. The list is read afresh on
// every use; nothing caches it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora {

class Store;

enum class ShareKind { volume, folder, file, device };

std::string_view share_kind_name(ShareKind kind);  // "volume", "folder", "file", "device"
std::optional<ShareKind> share_kind_from_name(std::string_view name);
// What a consent question calls it: "drive", "folder", "file", "computer".
std::string_view share_kind_word(ShareKind kind);

struct ShareDescriptor {
    std::string id;  // 36 characters, lower case
    std::string label;
    ShareKind kind = ShareKind::folder;
    std::string path;
    bool writable = false;
};

inline constexpr size_t kMaxShareLabelChars = 80;
inline constexpr size_t kMaxSharePathChars = 4096;

// All five keys are needed: id a UUID text, kind one of the four words, writable a bool.
std::optional<ShareDescriptor> share_descriptor_from_json(const Json& value);
Json share_descriptor_to_json(const ShareDescriptor& share);

// Every element of "deviceShares" that decodes, in order; nothing when it is not an array.
std::vector<ShareDescriptor> shares_load(const Store& store);

// The shares that can be served now: those of shares_load that also pass the share checks (a
// label of 1 to 80 characters, not a whole computer, a path of 1 to 4096 characters, all after
// trimming) and whose path resolves, with the path made canonical.
std::vector<ShareDescriptor> shares_load_descriptors(const Store& store);

// Whether the share with this id is offered with changes allowed; false when it is not offered.
bool share_is_writable(const Store& store, const std::string& share_id);

}  // namespace velmora
