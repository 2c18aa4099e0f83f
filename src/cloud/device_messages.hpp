#pragma once
// The messages of the device connection: what the account cloud sends this computer
// (`ServerToDevice`, decoded strictly from one text frame) and what this computer sends back
// (`DeviceToServer`, written in one fixed compact form).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

using Uuid = std::array<uint8_t, 16>;

// The most bytes one file message carries: a whole file read or written at once.
inline constexpr size_t kFileMessageBytes = size_t{64} << 20;
// Room in a frame for what is not the file's bytes: the type, the id, the path (a path of the
// longest length a file name can have, every character written as an escape), and the members
// a cloud may add.
inline constexpr size_t kFrameEnvelopeRoom = size_t{1} << 20;
// The largest frame of the device connection, either way: a file message at that bound, each
// byte written as up to four characters ("255,"), and its envelope. The socket takes frames up
// to this from the cloud, and this computer sends none larger.
inline constexpr size_t kDeviceFrameLimit = 4 * kFileMessageBytes + kFrameEnvelopeRoom;

// Any standard text of a UUID: 32 hex digits, the 8-4-4-4-12 form, either in braces, or
// "urn:uuid:" and the 8-4-4-4-12 form; hex digits in either case.
std::optional<Uuid> parse_uuid(std::string_view text);
// 36 characters, lower case, 8-4-4-4-12.
std::string uuid_text(const Uuid& id);

// ---- From the cloud -------------------------------------------------------------------------

struct Exec {
    Uuid id{};
    std::string command, cwd;
    uint64_t timeout_ms = 0;
};
struct ReadFile {
    Uuid id{};
    std::string path;
};
struct WriteFile {
    Uuid id{};
    std::string path;
    std::vector<uint8_t> content;
    bool more = false;
};
struct WriteFileChunk {
    Uuid id{};
    uint32_t seq = 0;
    std::vector<uint8_t> content;
    bool more = false;
};
struct McpCall {
    Uuid id{};
    std::string server, tool;
    Json args;
};
struct ListTools {
    Uuid id{};
};
struct RtcOffer {
    Uuid id{};
    std::string sdp;
    bool control = false;
    std::string viewer;
};
struct CallRing {
    Uuid call{};
    std::string from;
};
struct CallCancel {
    Uuid call{};
};
struct FsOffer {
    Uuid id{};
    Uuid share{};
    std::string sdp, consumer;
};
struct FsRevoke {
    Uuid share{};
};
struct Cancel {
    Uuid id{};
};
struct StatusQuery {
    Uuid id{};
};
struct Revoke {
    std::string reason;
};
struct Shutdown {
    uint64_t reconnect_after_ms = 0;
};
struct Ping {};

using ServerToDevice = std::variant<Exec, ReadFile, WriteFile, WriteFileChunk, McpCall, ListTools, RtcOffer,
                                    CallRing, CallCancel, FsOffer, FsRevoke, Cancel, StatusQuery, Revoke,
                                    Shutdown, Ping>;

// Decodes the text of one frame. A frame is undecodable when it is not one JSON value (white
// space around it aside), is neither an object nor an array, names no known type (letter case
// counts), or lacks, repeats or mistypes a field; members a message does not list are ignored.
// The failure's text is for logs only.
Result<ServerToDevice> server_message_from_json(std::string_view frame);

// ---- To the cloud ---------------------------------------------------------------------------

struct Hello {
    Uuid device_id{};
    std::string os, app_version;
    std::vector<std::string> folders;
};
struct Heartbeat {
    bool busy = false;
};
struct ApprovalPending {
    Uuid id{};
};
struct OutputChunk {  // "chunk"
    Uuid id{};
    uint32_t seq = 0;
    bool is_stderr = false;
    std::string data;
};
// How a finished command ended; a part of "result" and "status_reply", not a message.
struct CommandOutcome {
    int32_t exit_code = 0;
    std::string stdout_text, stderr_text;
    bool truncated = false;
};
struct CommandResult {  // "result"
    Uuid id{};
    CommandOutcome outcome;
};
struct FileResult {
    Uuid id{};
    uint32_t seq = 0;
    std::vector<uint8_t> content;
    bool more = false;
    bool truncated = false;
};
struct McpResult {
    Uuid id{};
    Json payload;
};
struct ToolEntry {
    std::string name, description;
    Json input_schema;
};
struct ToolsList {
    Uuid id{};
    std::vector<ToolEntry> tools;
};
struct RtcAnswer {
    Uuid id{};
    std::string sdp;
};
struct FsAnswer {
    Uuid id{};
    std::string sdp;
};
struct ErrorReply {  // "error"; code is a snake_case word
    Uuid id{};
    std::string code, message;
};
enum class RequestState { pending, running, finished, unknown };
struct StatusReply {
    Uuid id{};
    RequestState state = RequestState::unknown;
    std::optional<CommandOutcome> result;
};
struct Pong {};

using DeviceToServer = std::variant<Hello, Heartbeat, ApprovalPending, OutputChunk, CommandResult, FileResult,
                                    McpResult, ToolsList, RtcAnswer, FsAnswer, ErrorReply, StatusReply, Pong>;

// Appends the compact JSON text of one message: "type" first, then the fields in their fixed
// order, no white space. Never fails; invalid UTF-8 in a text is written as U+FFFD.
void device_message_to_json(const DeviceToServer& message, std::string& out);
// The same into a new text; a file_result's text is measured first and made in one piece.
std::string device_message_to_text(const DeviceToServer& message);
// The exact length of the text of a file_result, counted without writing it.
size_t file_result_text_size(const FileResult& message);

}  // namespace velmora
