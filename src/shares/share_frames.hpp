#pragma once
// The frames of a share's data channel "fs": every binary message is exactly one frame
// (id u32, kind u8, payload length u32, all big-endian, then the payload). Requests carry JSON
// objects, except Write (a 2-byte header length, a JSON header, then the data) and the raw
// Data and Pong replies. Frames this computer pushes on its own carry the id 0.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velmora {

enum class FsrpcKind : uint8_t {
    Open = 1,
    Grant = 2,
    Stat = 3,
    Entry = 4,
    List = 5,
    Listing = 6,
    Read = 7,
    Data = 8,
    Error = 9,
    Ping = 10,
    Pong = 11,
    Notice = 12,
    Write = 13,
    Written = 14,
    Create = 15,
    Remove = 16,
    Rename = 17,
    Resize = 18,
    NoOp = 19,
    Ok = 20,
};

struct FsrpcFrame {
    uint32_t id = 0;
    FsrpcKind kind = FsrpcKind::Ok;
    std::string payload;  // bytes
};

// Limits of the format.
inline constexpr size_t kFsrpcHeaderBytes = 9;
inline constexpr size_t kFsrpcMaxPayload = 65527;
inline constexpr uint64_t kFsrpcMaxReadLen = 61440;
inline constexpr size_t kFsrpcMaxWriteData = 53248;
inline constexpr size_t kFsrpcListingMaxEntries = 128;
inline constexpr size_t kFsrpcListingBudget = 40960;
inline constexpr size_t kFsrpcListingEntryCost = 96;  // added to each name's length in bytes

// One failure as an Error frame carries it: a snake_case code and the sentence that goes with it.
struct FsrpcFailure {
    std::string_view code;
    std::string_view message;
};

namespace fsrpc_failures {
inline constexpr FsrpcFailure kNotSharing{"denied", "this computer is not sharing that."};
inline constexpr FsrpcFailure kOutside{"denied", "the name pointed outside the share"};
inline constexpr FsrpcFailure kNotPlain{"denied", "the name is not a plain file name"};
inline constexpr FsrpcFailure kEscaped{"denied", "the name resolved outside the share"};
inline constexpr FsrpcFailure kRemoveRoot{"denied", "the share itself cannot be removed"};
inline constexpr FsrpcFailure kRenameRoot{"denied", "the share itself cannot be renamed"};
inline constexpr FsrpcFailure kAsking{"asking", "this computer is asking again before it serves that."};
inline constexpr FsrpcFailure kReadOnly{"read_only", "that folder is shared read-only from this computer."};
inline constexpr FsrpcFailure kNoFile{"not_found", "no such file in the share"};
inline constexpr FsrpcFailure kNoFolder{"not_found", "no such folder in the share"};
inline constexpr FsrpcFailure kWriteFramedWrong{"bad_request", "that write was framed wrong"};
inline constexpr FsrpcFailure kWriteTooLarge{"bad_request", "that write was too large"};
inline constexpr FsrpcFailure kNameTaken{"exists", "something is already called that"};
inline constexpr FsrpcFailure kCreateExists{"exists", "could not create that"};
inline constexpr FsrpcFailure kNotEmpty{"not_empty", "that folder is not empty"};
inline constexpr FsrpcFailure kOpenFailed{"io_error", "could not open that file"};
inline constexpr FsrpcFailure kOpenForWriteFailed{"io_error", "could not open that file for writing"};
inline constexpr FsrpcFailure kSeekFailed{"io_error", "could not seek in that file"};
inline constexpr FsrpcFailure kReadFailed{"io_error", "could not read that file"};
inline constexpr FsrpcFailure kWriteFailed{"io_error", "could not write that file"};
inline constexpr FsrpcFailure kFlushFailed{"io_error", "could not finish that write"};
inline constexpr FsrpcFailure kCreateFailed{"io_error", "could not create that"};
inline constexpr FsrpcFailure kReadBackFailed{"io_error", "could not read back what was created"};
inline constexpr FsrpcFailure kRemoveFailed{"io_error", "could not remove that"};
inline constexpr FsrpcFailure kRenameFailed{"io_error", "could not rename that"};
inline constexpr FsrpcFailure kResizeFailed{"io_error", "could not resize that file"};
inline constexpr FsrpcFailure kUnsupported{"unsupported", "that request is not answered here."};
inline constexpr FsrpcFailure kNotApproved{"not_approved", "The person at that computer did not agree to share it."};
}  // namespace fsrpc_failures

// A frame whose payload is the compact JSON text of `value`.
FsrpcFrame rpc_frame_new(uint32_t id, FsrpcKind kind, const Json& value);
// A frame with a raw payload (Data; Pong with none).
FsrpcFrame rpc_frame_raw(uint32_t id, FsrpcKind kind, std::string bytes);
// Kind Error {code, message}.
FsrpcFrame fsrpc_error(uint32_t id, std::string_view code, std::string_view message);
FsrpcFrame fsrpc_error(uint32_t id, const FsrpcFailure& failure);

// Exactly 9 + N bytes.
std::string rpc_frame_encode(const FsrpcFrame& frame);

// Why a message is not a frame, in the order the checks run.
enum class FsrpcDecodeError { Short, UnknownKind, Oversize };
std::string_view fsrpc_decode_error_text(FsrpcDecodeError error);

struct FsrpcDecoded {
    std::optional<FsrpcFrame> frame;
    FsrpcDecodeError error = FsrpcDecodeError::Short;  // when no frame
};
FsrpcDecoded rpc_frame_decode(std::string_view bytes);

// Reading request fields. A payload that is not a JSON object has no fields; a text counts only
// as a JSON string, a number only as a JSON integer in the unsigned 64-bit range, a flag only as
// true.
Json fsrpc_fields(std::string_view payload);
std::string fsrpc_text_field(const Json& fields, std::string_view key);
uint64_t fsrpc_number_field(const Json& fields, std::string_view key);
bool fsrpc_flag_field(const Json& fields, std::string_view key);
// The number only when it is there and a plain integer: for fields whose 0 would destroy data.
std::optional<uint64_t> fsrpc_plain_number_field(const Json& fields, std::string_view key);

// A Write payload: header length H (2 bytes), H bytes of JSON header, then the data. None when
// it is shorter than 2 bytes, H runs past the end or the header is not JSON.
struct FsrpcWriteParts {
    Json header;  // its fields, read as above
    std::string_view data;
};
std::optional<FsrpcWriteParts> fsrpc_split_write(std::string_view payload);
// The data points into the payload: a temporary one would be gone before it is read.
std::optional<FsrpcWriteParts> fsrpc_split_write(std::string&& payload) = delete;
// The payload of a Write, for the consumer side and tests.
std::string fsrpc_write_payload(const Json& header, std::string_view data);

}  // namespace velmora
