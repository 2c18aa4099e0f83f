#include "cloud/remote_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "cloud/approvals.hpp"
#include "cloud/outside_notices.hpp"
#include "cloud/remote_requests.hpp"
#include "cloud/server_messages.hpp"
#include "settings/settings.hpp"
#include "shell/app_state.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr std::string_view kNotRegularText = "it is not a regular file";
constexpr std::string_view kFileMayHoldSecrets = "This file may hold passwords or keys.";
constexpr std::string_view kWriteIdTakenText =
    "Another file write with this id is still being received or waiting for approval, so this one was not started.";
constexpr std::string_view kTooManyWritesText =
    "Too many file writes are waiting to finish (16 at most), so this one was not started.";
constexpr std::string_view kWritesTooLargeText =
    "The file writes waiting to finish would hold more than 128 MB, so this one was not started.";
constexpr std::string_view kWritesTooLargeDroppedText =
    "The file writes waiting to finish would hold more than 128 MB, so this one was stopped.";
constexpr std::string_view kReplyTooLargeText = "The file is too large to send to your web account in one message.";

// The failures of the shared file functions in the words the cloud is sent: the system's own
// text of an error, as the cloud shows it after its own lead.
std::string fault_text(const FileFault& fault) {
    switch (fault.kind) {
        case FileFault::nul_in_path: return std::string(kNulInPathText);
        case FileFault::directory:
        case FileFault::not_regular: return std::string(kNotRegularText);
        case FileFault::too_large: return std::string(kRemoteFileTooLargeText);
        case FileFault::system: break;
    }
    return std::strerror(fault.error);
}

ApprovalPrompt file_prompt(const std::string& path, bool write, bool risky) {
    ApprovalPrompt prompt;
    prompt.notification_title = std::string(kApprovalTitle);
    prompt.notification_body = squash_whitespace(path, 120);
    Json action = Json::object();
    action["name"] = write ? "write_file" : "read_file";
    action["args"] = Json{{"path", path}};
    action["label"] = write ? "Change a file for your web account" : "Read a file for your web account";
    if (risky) action["detail"] = std::string(kFileMayHoldSecrets);
    prompt.action = std::move(action);
    prompt.host = "system";
    prompt.dialog_text = fmt::format("Your AI Velmora account asked to {} this file on this computer:\n\n{}",
                                     write ? "change" : "read", path);
    if (risky) prompt.dialog_text += fmt::format("\n\n{}", kFileMayHoldSecrets);
    prompt.dialog_title = write ? "Let your web account change this file?" : "Let your web account read this file?";
    prompt.confirm_button = "Allow";
    prompt.refuse_button = "Don't allow";
    return prompt;
}

// The room a file's reply takes in the connection's queue, from its size now (the read that
// follows checks it again): up to four characters a byte and the envelope. Nothing much for a
// file that cannot be measured, as its reply is then an error.
size_t reply_room_for(const std::string& path) {
    constexpr size_t kEnvelope = 256;
    struct stat st{};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kEnvelope;
    return 4 * std::min(static_cast<size_t>(st.st_size), kRemoteFileLimit) + kEnvelope;
}

// The gate's answer: let through, or the refusal the request is to be answered with.
struct GateAnswer {
    bool allowed = false;
    std::string_view code;
    std::string_view text;
};

// The gate of a file request; it replies approval_pending itself when it asks, and leaves the
// refusal to its caller, which may have answered the request already.
Task<GateAnswer> file_gate(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox, Uuid id, std::string path,
                           bool write) {
    const bool risky = is_risky_path(path);
    const RemoteGate gate = remote_gate(load_settings(*brain->app.store), risky);
    if (gate == RemoteGate::refuse) co_return GateAnswer{false, "not_approved", kSystemControlOffRemoteText};
    // Nothing to ask about: a question would show the path cut short at the NUL.
    if (path.find('\0') != std::string::npos)
        co_return GateAnswer{false, write ? "write_failed" : "read_failed", kNulInPathText};
    if (gate == RemoteGate::go) {
        tell_ran_unasked(*brain, write ? kAccountWroteLine : kAccountReadLine, path);
        co_return GateAnswer{true, {}, {}};
    }
    remote_reply(*outbox, ApprovalPending{id});
    ApprovalPrompt prompt = file_prompt(path, write, risky);
    const bool approved = co_await run_approval_sequence(std::move(brain), std::move(prompt));
    if (!approved) co_return GateAnswer{false, "not_approved", kRequestRefusedText};
    co_return GateAnswer{true, {}, {}};
}

void refuse(CloudOutbox& outbox, const Uuid& id, const GateAnswer& gate) { remote_error(outbox, id, gate.code, gate.text); }

// Writes a collection of pieces once the last is in and the gate let it through.
Task<void> write_collected(Brain& brain, std::shared_ptr<CloudOutbox> outbox, Uuid id, PendingWrite write) {
    auto save = [&] { return write_remote_file(write.path, write.received); };
    const Result<void> written = co_await run_blocking(brain.runtime.blocking_pool(), save);
    // Success sends nothing.
    if (!written) remote_error(*outbox, id, "write_failed", written.error());
}

size_t bytes_held(const PendingWrites& writes) {
    size_t held = 0;
    for (const auto& [id, write] : writes.entries) held += write.held;
    return held;
}

// Why a new write may not begin: its id taken, or the connection's bounds; empty when it may.
std::string_view new_write_refusal(const PendingWrites& writes, const std::string& id, const WriteFile& write) {
    if (writes.entries.count(id) > 0) return kWriteIdTakenText;
    if (writes.entries.size() >= kPendingWritesLimit) return kTooManyWritesText;
    if (write.more && write.content.size() > kRemoteFileLimit) return kRemoteFileTooLargeText;
    if (bytes_held(writes) + write.content.size() > kPendingWriteBytesLimit) return kWritesTooLargeText;
    return {};
}

// Why a collection cannot take its next piece: the bound of one file, or of all the writes of
// the connection; empty when it can.
std::string_view piece_refusal(const PendingWrites& writes, const PendingWrite& write, size_t piece) {
    if (write.received.size() + piece > kRemoteFileLimit) return kRemoteFileTooLargeText;
    if (bytes_held(writes) + piece > kPendingWriteBytesLimit) return kWritesTooLargeDroppedText;
    return {};
}

// The entry taken out when both its approval and its last piece are in.
std::optional<PendingWrite> take_when_ready(PendingWrites& writes, const std::string& id) {
    auto it = writes.entries.find(id);
    if (it == writes.entries.end()) return std::nullopt;
    const PendingWrite& write = it->second;
    if (!write.approved || !write.last_piece_in || write.answered) return std::nullopt;
    PendingWrite ready = std::move(it->second);
    writes.entries.erase(it);
    return ready;
}

// The entry of the write with this id and path that began as `in_pieces` says; the connection
// made it, and as its id stays taken until this write is over, it is this write's own.
std::map<std::string, PendingWrite>::iterator own_entry(PendingWrites& writes, const std::string& id,
                                                        const std::string& path, bool in_pieces) {
    auto it = writes.entries.find(id);
    if (it == writes.entries.end() || it->second.in_pieces != in_pieces || it->second.path != path)
        return writes.entries.end();
    return it;
}

Task<void> write_whole(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox,
                       std::shared_ptr<ConnectionTables> tables, WriteFile write) {
    const std::string id = uuid_text(write.id);
    const GateAnswer gate = co_await file_gate(brain, outbox, write.id, write.path, true);
    Result<void> written;
    auto save = [&] { return write_remote_file(write.path, write.content); };
    if (gate.allowed) written = co_await run_blocking(brain->runtime.blocking_pool(), save);
    {
        // Given up before the answer goes out, so the cloud may use the id again at once.
        auto held = co_await tables->writes.lock.lock();
        if (auto it = own_entry(tables->writes, id, write.path, false); it != tables->writes.entries.end())
            tables->writes.entries.erase(it);
    }
    if (!gate.allowed) refuse(*outbox, write.id, gate);
    // Success sends nothing.
    else if (!written) remote_error(*outbox, write.id, "write_failed", written.error());
}

}  // namespace

Result<std::vector<uint8_t>> read_remote_file(const std::string& path) {
    auto bytes = read_regular_file(path, kRemoteFileLimit);
    if (!bytes) return fail(fault_text(bytes.error()));
    return std::move(*bytes);
}

Result<void> write_remote_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto written = write_regular_file(path, text, WriteMode::replace);
    if (!written) return fail(fault_text(written.error()));
    return {};
}

Task<bool> file_write_piece(ConnectionTables& tables, CloudOutbox& outbox, ServerToDevice& message) {
    if (auto* write = std::get_if<WriteFile>(&message)) {
        const std::string id = uuid_text(write->id);
        auto held = co_await tables.writes.lock.lock();
        if (const std::string_view refusal = new_write_refusal(tables.writes, id, *write); !refusal.empty()) {
            remote_error(outbox, write->id, "write_failed", refusal);
            co_return false;
        }
        PendingWrite entry;
        entry.path = write->path;
        entry.in_pieces = write->more;
        entry.held = write->content.size();
        // A collection's bytes live in the table from here; a whole write keeps its own.
        if (write->more) entry.received = std::exchange(write->content, {});
        tables.writes.entries.emplace(id, std::move(entry));
        co_return true;
    }
    if (auto* chunk = std::get_if<WriteFileChunk>(&message)) {
        auto held = co_await tables.writes.lock.lock();
        auto it = tables.writes.entries.find(uuid_text(chunk->id));
        // Refused, failed or never begun; or the id of a write in one message.
        if (it == tables.writes.entries.end() || !it->second.in_pieces || it->second.answered) co_return true;
        PendingWrite& write = it->second;
        const std::vector<uint8_t> piece = std::exchange(chunk->content, {});
        if (const std::string_view refusal = piece_refusal(tables.writes, write, piece.size()); !refusal.empty()) {
            // What came is let go at once; the cloud hears now, and later pieces find nothing.
            remote_error(outbox, chunk->id, "write_failed", refusal);
            std::vector<uint8_t>().swap(write.received);
            write.held = 0;
            write.answered = true;
            // Still asking: the entry stays, empty, so its id is not taken by another write
            // before the answer, which then only ends it.
            if (write.approved) tables.writes.entries.erase(it);
            co_return true;
        }
        write.received.insert(write.received.end(), piece.begin(), piece.end());
        write.held = write.received.size();
        if (!chunk->more) write.last_piece_in = true;
    }
    co_return true;
}

Task<void> remote_read_file(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox, ReadFile read) {
    const GateAnswer gate = co_await file_gate(brain, outbox, read.id, read.path, false);
    if (!gate.allowed) {
        refuse(*outbox, read.id, gate);
        co_return;
    }
    // The reply's room is taken before the file is read, so reads the cloud does not take in
    // hold no file in memory while they wait.
    auto measure = [&] { return reply_room_for(read.path); };
    const size_t room_wanted = co_await run_blocking(brain->runtime.blocking_pool(), measure);
    std::optional<CloudOutbox::Room> room = co_await outbox->reserve(room_wanted);
    if (!room) co_return;  // the connection ended meanwhile
    auto load = [&] { return read_remote_file(read.path); };
    Result<std::vector<uint8_t>> bytes = co_await run_blocking(brain->runtime.blocking_pool(), load);
    if (!bytes) {
        remote_error(*outbox, read.id, "read_failed", bytes.error());
        co_return;
    }
    std::string text;
    {
        const FileResult reply{read.id, 1, std::move(*bytes), false, false};
        if (file_result_text_size(reply) > kDeviceFrameLimit) {
            remote_error(*outbox, read.id, "read_failed", kReplyTooLargeText);
            co_return;
        }
        text = device_message_to_text(reply);
    }
    (void)outbox->push(std::move(text), std::move(*room));
}

Task<void> remote_write_file(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox,
                             std::shared_ptr<ConnectionTables> tables, WriteFile write) {
    if (!write.more) {
        co_await write_whole(std::move(brain), std::move(outbox), std::move(tables), std::move(write));
        co_return;
    }
    // The connection filed the first piece; nothing of it is held here while the question is open.
    std::vector<uint8_t>().swap(write.content);
    const GateAnswer gate = co_await file_gate(brain, outbox, write.id, write.path, true);
    const std::string id = uuid_text(write.id);
    std::optional<PendingWrite> ready;
    bool answered = false;
    {
        auto held = co_await tables->writes.lock.lock();
        if (auto it = own_entry(tables->writes, id, write.path, true); it != tables->writes.entries.end()) {
            answered = it->second.answered;
            if (!gate.allowed || answered) {
                // The pieces that came meanwhile go with it; later ones find no entry.
                tables->writes.entries.erase(it);
            } else {
                it->second.approved = true;
                ready = take_when_ready(tables->writes, id);
            }
        }
    }
    // A collection that failed while asking was answered then.
    if (!gate.allowed && !answered) refuse(*outbox, write.id, gate);
    if (ready) co_await write_collected(*brain, std::move(outbox), write.id, std::move(*ready));
}

Task<void> remote_write_chunk(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox,
                              std::shared_ptr<ConnectionTables> tables, WriteFileChunk chunk) {
    // Only the last piece can finish a write; the connection filed it already.
    if (chunk.more) co_return;
    std::optional<PendingWrite> ready;
    {
        auto held = co_await tables->writes.lock.lock();
        ready = take_when_ready(tables->writes, uuid_text(chunk.id));
    }
    if (ready) co_await write_collected(*brain, std::move(outbox), chunk.id, std::move(*ready));
}

}  // namespace velmora
