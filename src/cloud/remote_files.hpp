#pragma once
// The account cloud's file requests: reading a whole file, and writing one in a single message
// or in pieces. Each passes the gate of the remote requests first (a risky path, such as a key
// under .ssh, asks even where the mode lets other requests by). The files are read and written
// by platform/regular_files: regular files only, opened without blocking, no NUL in a path, at
// most 64 MiB. A write is bound to its request: its id stays taken from its write_file until it
// is written, has failed or was refused, and an approval writes only the path it asked about.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/device_messages.hpp"
#include "cloud/link_state.hpp"
#include "platform/async/runtime.hpp"
#include "platform/regular_files.hpp"
#include "util/result.hpp"

namespace velmora {

class Brain;
struct ConnectionTables;

inline constexpr size_t kRemoteFileLimit = kFileBytesLimit;
inline constexpr std::string_view kRemoteFileTooLargeText = "the file is larger than 64 MB";

// Blocking: for the blocking pool. The failures in the words the cloud is sent.
Result<std::vector<uint8_t>> read_remote_file(const std::string& path);
// Creates the file or replaces its content; parent folders are not made.
Result<void> write_remote_file(const std::string& path, const std::vector<uint8_t>& bytes);

Task<void> remote_read_file(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox, ReadFile read);
// With more pieces to come, the entry the connection made for this write is marked approved (or
// dropped on a refusal); the file is written once, by whichever comes last of the approval and the
// last piece. A write in one message gives its entry up once it is written or refused.
Task<void> remote_write_file(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox,
                             std::shared_ptr<ConnectionTables> tables, WriteFile write);
Task<void> remote_write_chunk(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox,
                              std::shared_ptr<ConnectionTables> tables, WriteFileChunk chunk);

}  // namespace velmora
