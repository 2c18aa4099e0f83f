#include "cloud/remote_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "cloud/approvals.hpp"
#include "cloud/remote_requests.hpp"
#include "cloud/server_messages.hpp"
#include "settings/settings.hpp"
#include "shell/app_state.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr std::string_view kNulInPathText = "the path holds a NUL character, which no file name can";
constexpr std::string_view kNotRegularText = "it is not a regular file";
constexpr std::string_view kFileMayHoldSecrets = "This file may hold passwords or keys.";
constexpr std::string_view kReplyTooLargeText = "The file is too large to send to your web account in one message.";

std::string os_text(int error) { return std::strerror(error); }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes it now, for the error a close can report.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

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

// The gate of a file request; false when it may not go ahead, its reply already sent.
Task<bool> file_gate(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox, Uuid id, std::string path,
                     bool write) {
    const bool risky = is_risky(path);
    const RemoteGate gate = remote_gate(load_settings(*brain->app.store), risky);
    if (gate == RemoteGate::refuse) {
        remote_error(*outbox, id, "not_approved", kSystemControlOffRemoteText);
        co_return false;
    }
    // Nothing to ask about: a question would show the path cut short at the NUL.
    if (path.find('\0') != std::string::npos) {
        remote_error(*outbox, id, write ? "write_failed" : "read_failed", kNulInPathText);
        co_return false;
    }
    if (gate == RemoteGate::go) co_return true;
    remote_reply(*outbox, ApprovalPending{id});
    ApprovalPrompt prompt = file_prompt(path, write, risky);
    const bool approved = co_await run_approval_sequence(std::move(brain), std::move(prompt));
    if (!approved) remote_error(*outbox, id, "not_approved", kRequestRefusedText);
    co_return approved;
}

Task<void> write_now(Brain& brain, std::shared_ptr<CloudOutbox> outbox, Uuid id, std::string path,
                     std::vector<uint8_t> bytes) {
    auto write = [&] { return write_remote_file(path, bytes); };
    const Result<void> written = co_await run_blocking(brain.runtime.blocking_pool(), write);
    // Success sends nothing.
    if (!written) remote_error(*outbox, id, "write_failed", written.error());
}

// Writes a collection of pieces once the last is in and the gate let it through.
Task<void> write_collected(Brain& brain, std::shared_ptr<CloudOutbox> outbox, Uuid id, PendingWrite write) {
    if (write.too_large) {
        remote_error(*outbox, id, "write_failed", kRemoteFileTooLargeText);
        co_return;
    }
    co_await write_now(brain, std::move(outbox), id, std::move(write.path), std::move(write.received));
}

// Adds a piece to a collection, which is let go once it passes the bound.
void add_piece(PendingWrite& write, const std::vector<uint8_t>& piece) {
    if (write.too_large) return;
    if (write.received.size() + piece.size() > kRemoteFileLimit) {
        write.too_large = true;
        std::vector<uint8_t>().swap(write.received);
        return;
    }
    write.received.insert(write.received.end(), piece.begin(), piece.end());
}

// The entry taken out when both its approval and its last piece are in.
std::optional<PendingWrite> take_when_ready(PendingWrites& writes, const std::string& id) {
    auto it = writes.entries.find(id);
    if (it == writes.entries.end() || !it->second.approved || !it->second.last_piece_in) return std::nullopt;
    PendingWrite ready = std::move(it->second);
    writes.entries.erase(it);
    return ready;
}

}  // namespace

Result<std::vector<uint8_t>> read_remote_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail(std::string(kNulInPathText));
    // Without blocking: opening a FIFO for reading would otherwise wait for a writer.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return fail(os_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(os_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularText));
    if (static_cast<uint64_t>(st.st_size) > kRemoteFileLimit) return fail(std::string(kRemoteFileTooLargeText));
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_text(errno));
        if (n == 0) break;
        // The file may grow while it is read.
        if (bytes.size() + static_cast<size_t>(n) > kRemoteFileLimit) return fail(std::string(kRemoteFileTooLargeText));
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

Result<void> write_remote_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (path.find('\0') != std::string::npos) return fail(std::string(kNulInPathText));
    if (bytes.size() > kRemoteFileLimit) return fail(std::string(kRemoteFileTooLargeText));
    // Not truncated on opening: only once it is known to be a regular file. A FIFO without a
    // reader fails to open instead of waiting for one.
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
    if (fd.get() < 0) return fail(os_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(os_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularText));
    if (::ftruncate(fd.get(), 0) != 0) return fail(os_text(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_text(errno));
        done += static_cast<size_t>(n);
    }
    if (fd.close() != 0) return fail(os_text(errno));
    return {};
}

Task<void> file_write_piece(ConnectionTables& tables, const ServerToDevice& message) {
    if (const auto* write = std::get_if<WriteFile>(&message); write && write->more) {
        PendingWrite entry;
        entry.path = write->path;
        add_piece(entry, write->content);
        auto held = co_await tables.writes.lock.lock();
        tables.writes.entries[uuid_text(write->id)] = std::move(entry);
        co_return;
    }
    if (const auto* chunk = std::get_if<WriteFileChunk>(&message)) {
        auto held = co_await tables.writes.lock.lock();
        auto it = tables.writes.entries.find(uuid_text(chunk->id));
        if (it == tables.writes.entries.end()) co_return;  // refused, failed or never begun
        add_piece(it->second, chunk->content);
        if (!chunk->more) it->second.last_piece_in = true;
    }
}

Task<void> remote_read_file(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox, ReadFile read) {
    const bool allowed = co_await file_gate(brain, outbox, read.id, read.path, false);
    if (!allowed) co_return;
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
    const bool allowed = co_await file_gate(brain, outbox, write.id, write.path, true);
    if (!write.more) {
        if (allowed) co_await write_now(*brain, outbox, write.id, std::move(write.path), std::move(write.content));
        co_return;
    }
    const std::string id = uuid_text(write.id);
    std::optional<PendingWrite> ready;
    {
        auto held = co_await tables->writes.lock.lock();
        if (!allowed) {
            // The pieces that came meanwhile go with it; later ones find no entry.
            tables->writes.entries.erase(id);
        } else if (auto it = tables->writes.entries.find(id); it != tables->writes.entries.end()) {
            it->second.approved = true;
            ready = take_when_ready(tables->writes, id);
        }
    }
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
