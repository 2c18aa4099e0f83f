#pragma once
// Serving one message of a consumer: decode, the consent check, the read-only check, then one
// file operation confined to the share, answered with exactly one frame (none for a message that
// is not a frame, which ends the session). File work runs on the blocking pool.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/async/runtime.hpp"
#include "shares/share_frames.hpp"
#include "shares/share_records.hpp"
#include "util/json.hpp"

namespace velmora {

class Shares;

Task<void> share_request_serve(Shares& shares, std::shared_ptr<ShareSession> session,
                               std::shared_ptr<ShareChannel> channel, std::string message);

// Encodes the frame and sends it as one message; a failed send is dropped.
Task<void> share_reply_send(ShareChannel& channel, const FsrpcFrame& frame);

// The file operations themselves, blocking, each answering the request `id` within `root`.
// Counters of the session are added to by read_share_file and write_share_file.
FsrpcFrame stat_share_name(const std::filesystem::path& root, uint32_t id, const Json& fields);
FsrpcFrame list_share_folder(const std::filesystem::path& root, uint32_t id, const Json& fields, bool writable);
FsrpcFrame read_share_file(ShareSession& session, uint32_t id, const Json& fields);
FsrpcFrame write_share_file(ShareSession& session, uint32_t id, std::string_view payload);
FsrpcFrame create_share_name(const std::filesystem::path& root, uint32_t id, const Json& fields);
FsrpcFrame remove_share_name(const std::filesystem::path& root, uint32_t id, const Json& fields);
FsrpcFrame rename_share_name(const std::filesystem::path& root, uint32_t id, const Json& fields);
FsrpcFrame resize_share_file(const std::filesystem::path& root, uint32_t id, const Json& fields);

}  // namespace velmora
