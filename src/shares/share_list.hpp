#pragma once
// This computer's share list as the person edits it: listing the offered places with who uses
// them, sharing a folder (picked or typed), stopping a share, switching it between read-only and
// writable, and telling the account cloud the list after every change. Every change of
// "deviceShares" is one read-change-write under the store's lock, so two commands at once never
// lose each other's change; the pages hear of each one.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/desktop/dialogs.hpp"
#include "shares/share_descriptors.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class Brain;
class HttpClient;
class Shares;
class Store;

inline constexpr size_t kMaxShares = 32;

// How the share list reaches the account cloud: the session's token (or the sentence to show),
// the address that token may go to, and the time one sync may take.
struct ShareCloud {
    std::shared_ptr<HttpClient> http;
    std::function<Task<Result<std::string>>()> token;
    std::function<std::optional<std::string>()> token_base;
    std::chrono::milliseconds limit{10000};
};

// The brain's: its HTTP client and cloud token, and the stored session's address.
ShareCloud share_cloud_of(Brain& brain, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Asks the person for a folder, in a chooser with this title.
using FolderPicker = std::function<Task<FolderAnswer>(std::string title)>;

// The first thing wrong with a share, in the words the person sees: its name, whether it is a
// whole computer, its path (lengths in characters after trimming); none when it can be offered.
std::optional<std::string> validate_share(const ShareDescriptor& share);

// Replaces the whole stored list.
void shares_save(Shares& shares, const std::vector<ShareDescriptor>& list);

// POSTs every share to {token base}/api/device/shares/sync; the sentence when that failed.
Task<Result<void>> share_list_sync(const Store& store, const ShareCloud& cloud);

// {offerings, serving, mounts, can_mount, can_install, note}; the note is handed out once.
Task<Json> share_list(Shares& shares);

// Offers `path` (asked with the picker when absent) under `label` (the folder's name when blank).
Task<Result<Json>> share_create(Shares& shares, ShareCloud cloud, FolderPicker pick, std::optional<std::string> path,
                                std::optional<std::string> label);
// Stops offering the share; everyone using it hears why.
Task<Result<Json>> share_remove(Shares& shares, ShareCloud cloud, std::string share_id);
// Lets consumers change files in the share, or not; everyone using it must open it again.
Task<Result<Json>> share_set_mode(Shares& shares, ShareCloud cloud, std::string share_id, bool writable);

// The id in its stored form, or none when the text is not a UUID.
std::optional<std::string> share_id_of(std::string_view text);

}  // namespace velmora
