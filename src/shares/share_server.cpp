#include "shares/share_server.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log.hpp"
#include "shares/share_consent.hpp"
#include "shares/share_descriptors.hpp"
#include "shares/share_paths.hpp"
#include "shares/share_sessions.hpp"
#include "shares/shares.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

namespace f = fsrpc_failures;

FsrpcFrame failed(uint32_t id, const FsrpcFailure& failure) { return fsrpc_error(id, failure); }
FsrpcFrame failed(uint32_t id, ShareNameError error) { return fsrpc_error(id, share_name_failure(error)); }

uint64_t modified_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    const auto sec = static_cast<uint64_t>(st.st_mtim.tv_sec);
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    if (sec > kMax / 1000) return kMax;
    const uint64_t ms = sec * 1000;
    const auto extra = static_cast<uint64_t>(st.st_mtim.tv_nsec / 1000000);
    return ms > kMax - extra ? kMax : ms + extra;
}

bool is_dir(const struct stat& st) { return (st.st_mode & S_IFMT) == S_IFDIR; }

Json entry_body(const struct stat& st, bool readonly) {
    Json body = Json::object();
    body["dir"] = is_dir(st);
    body["size"] = static_cast<uint64_t>(st.st_size < 0 ? 0 : st.st_size);
    body["modified"] = modified_ms(st);
    body["readonly"] = readonly;
    return body;
}

FsrpcFrame ok_frame(uint32_t id) { return rpc_frame_new(id, FsrpcKind::Ok, Json::object()); }

// Something that can be opened without waiting for another party and without side effects: a
// FIFO, a socket or a device would block a pool thread or act on hardware.
bool openable_kind(const struct stat& st) {
    const auto type = st.st_mode & S_IFMT;
    return type == S_IFREG || type == S_IFDIR;
}

struct Opened {
    std::optional<ShareFd> fd;
    bool escaped = false;
};

// Opens a resolved name for reading or writing, from the root, refusing links and anything that
// is not a plain file or folder. The type is read through a path handle first, then checked
// again on what was opened, so a name swapped meanwhile is not opened for real.
Opened open_plain(const std::filesystem::path& root, const std::filesystem::path& canonical, int flags) {
    const std::string rel = relative_to_root(canonical, root);
    auto probe = open_in_share(root, rel, O_PATH);
    if (!probe) return {std::nullopt, probe.error().escaped};
    struct stat before {};
    if (::fstat(probe->get(), &before) != 0 || !openable_kind(before)) return {};
    auto fd = open_in_share(root, rel, flags | O_NONBLOCK);
    if (!fd) return {std::nullopt, fd.error().escaped};
    struct stat after {};
    if (::fstat(fd->get(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) return {};
    return {std::move(*fd), false};
}

// The folder that holds a resolved name, opened from the root as a path handle, and the name.
struct Parent {
    ShareFd fd;
    std::string name;
};
tl::expected<Parent, bool /*escaped*/> open_parent(const std::filesystem::path& root, const std::filesystem::path& target) {
    auto fd = open_in_share(root, relative_to_root(target.parent_path(), root), O_PATH | O_DIRECTORY);
    if (!fd) return tl::unexpected(fd.error().escaped);
    return Parent{std::move(*fd), target.filename().string()};
}

bool is_write_kind(FsrpcKind kind) {
    return kind == FsrpcKind::Write || kind == FsrpcKind::Create || kind == FsrpcKind::Remove ||
           kind == FsrpcKind::Rename || kind == FsrpcKind::Resize;
}

struct Listed {
    std::string name;
    std::string lowered;
    struct stat st;
};

}  // namespace

FsrpcFrame stat_share_name(const std::filesystem::path& root, uint32_t id, const Json& fields) {
    auto canonical = resolve_existing(root, fsrpc_text_field(fields, "path"));
    if (!canonical) return failed(id, canonical.error());
    auto fd = open_in_share(root, relative_to_root(*canonical, root), O_PATH);
    if (!fd) return fd.error().escaped ? failed(id, ShareNameError::Escaped) : failed(id, f::kNoFile);
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return failed(id, f::kNoFile);
    return rpc_frame_new(id, FsrpcKind::Entry, entry_body(st, true));
}

FsrpcFrame list_share_folder(const std::filesystem::path& root, uint32_t id, const Json& fields, bool writable) {
    auto canonical = resolve_existing(root, fsrpc_text_field(fields, "path"));
    if (!canonical) return failed(id, canonical.error());
    auto fd = open_in_share(root, relative_to_root(*canonical, root), O_RDONLY | O_DIRECTORY);
    if (!fd) return fd.error().escaped ? failed(id, ShareNameError::Escaped) : failed(id, f::kNoFolder);
    const int dir_fd = fd->get();
    const int listing_fd = ::dup(dir_fd);
    if (listing_fd < 0) return failed(id, f::kNoFolder);
    DIR* dir = ::fdopendir(listing_fd);
    if (!dir) {
        ::close(listing_fd);
        return failed(id, f::kNoFolder);
    }
    std::vector<Listed> kept;
    while (dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // Only a name that is one plain component as it stands can be asked for again: a\b would
        // be asked for as b inside a.
        if (!is_valid_utf8(name)) continue;
        const auto parts = split_share_name(name);
        if (!parts || parts->size() != 1 || parts->front() != name) continue;
        struct stat st {};
        if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kept.push_back(Listed{std::string(name), unicode_lower(name), st});
    }
    ::closedir(dir);
    std::stable_sort(kept.begin(), kept.end(), [](const Listed& a, const Listed& b) { return a.lowered < b.lowered; });

    size_t start = 0;
    if (const Json* after = json_member(fields, "after"); after && after->is_string() && !kept.empty()) {
        const auto& want = after->get_ref<const std::string&>();
        for (size_t i = 0; i < kept.size(); ++i)
            if (kept[i].name == want) {
                start = i + 1;
                break;
            }
    }
    Json entries = Json::array();
    size_t total = 0, taken = 0;
    for (size_t i = start; i < kept.size() && taken < kFsrpcListingMaxEntries; ++i) {
        const size_t cost = kept[i].name.size() + kFsrpcListingEntryCost;
        if (taken > 0 && total + cost > kFsrpcListingBudget) break;
        total += cost;
        ++taken;
        const auto& st = kept[i].st;
        Json entry = Json::object();
        entry["name"] = kept[i].name;
        entry["dir"] = is_dir(st);
        entry["size"] = static_cast<uint64_t>(st.st_size < 0 ? 0 : st.st_size);
        entry["modified"] = modified_ms(st);
        entry["readonly"] = !writable || (st.st_mode & 0222) == 0;
        entries.push_back(std::move(entry));
    }
    Json body = Json::object();
    body["entries"] = std::move(entries);
    body["more"] = start + taken < kept.size();
    return rpc_frame_new(id, FsrpcKind::Listing, body);
}

FsrpcFrame read_share_file(ShareSession& session, uint32_t id, const Json& fields) {
    const uint64_t len = std::min(fsrpc_number_field(fields, "len"), kFsrpcMaxReadLen);
    const uint64_t offset = fsrpc_number_field(fields, "offset");
    auto canonical = resolve_existing(session.root, fsrpc_text_field(fields, "path"));
    if (!canonical) return failed(id, canonical.error());
    auto opened = open_plain(session.root, *canonical, O_RDONLY);
    if (!opened.fd) return opened.escaped ? failed(id, ShareNameError::Escaped) : failed(id, f::kNoFile);
    const int fd = opened.fd->get();
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return failed(id, f::kSeekFailed);
    std::string data(len, '\0');
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ::read(fd, data.data() + got, len - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(id, f::kReadFailed);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    session.bytes.fetch_add(got);
    return rpc_frame_raw(id, FsrpcKind::Data, std::move(data));
}

FsrpcFrame write_share_file(ShareSession& session, uint32_t id, std::string_view payload) {
    auto parts = fsrpc_split_write(payload);
    if (!parts) return failed(id, f::kWriteFramedWrong);
    // An offset that is missing or not a plain number must not fall back to 0: that would
    // overwrite the start of the file.
    const auto offset = fsrpc_plain_number_field(parts->header, "offset");
    if (!offset) return failed(id, f::kWriteFramedWrong);
    if (parts->data.size() > kFsrpcMaxWriteData) return failed(id, f::kWriteTooLarge);
    auto canonical = resolve_existing(session.root, fsrpc_text_field(parts->header, "path"));
    if (!canonical) return failed(id, canonical.error());
    auto opened = open_plain(session.root, *canonical, O_WRONLY);
    if (!opened.fd) return opened.escaped ? failed(id, ShareNameError::Escaped) : failed(id, f::kOpenForWriteFailed);
    const int fd = opened.fd->get();
    if (*offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::lseek(fd, static_cast<off_t>(*offset), SEEK_SET) < 0)
        return failed(id, f::kSeekFailed);
    size_t done = 0;
    while (done < parts->data.size()) {
        const ssize_t n = ::write(fd, parts->data.data() + done, parts->data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(id, f::kWriteFailed);
        }
        done += static_cast<size_t>(n);
    }
    session.written.fetch_add(done);
    Json body = Json::object();
    body["wrote"] = static_cast<uint64_t>(done);
    return rpc_frame_new(id, FsrpcKind::Written, body);
}

FsrpcFrame create_share_name(const std::filesystem::path& root, uint32_t id, const Json& fields) {
    auto target = resolve_new(root, fsrpc_text_field(fields, "path"));
    if (!target) return failed(id, target.error());
    const bool dir = fsrpc_flag_field(fields, "dir");
    auto parent = open_parent(root, *target);
    if (!parent) return parent.error() ? failed(id, ShareNameError::Escaped) : failed(id, f::kNoFile);
    const int pfd = parent->fd.get();
    const char* name = parent->name.c_str();
    if (dir) {
        if (::mkdirat(pfd, name, 0777) != 0) return failed(id, errno == EEXIST ? f::kCreateExists : f::kCreateFailed);
    } else {
        const int fd = ::openat(pfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) return failed(id, errno == EEXIST ? f::kCreateExists : f::kCreateFailed);
        ::close(fd);
    }
    struct stat st {};
    if (::fstatat(pfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(id, f::kReadBackFailed);
    return rpc_frame_new(id, FsrpcKind::Entry, entry_body(st, false));
}

FsrpcFrame remove_share_name(const std::filesystem::path& root, uint32_t id, const Json& fields) {
    auto canonical = resolve_existing(root, fsrpc_text_field(fields, "path"));
    if (!canonical) return failed(id, canonical.error());
    if (same_path(*canonical, root)) return failed(id, f::kRemoveRoot);
    auto parent = open_parent(root, *canonical);
    if (!parent) return parent.error() ? failed(id, ShareNameError::Escaped) : failed(id, f::kNoFile);
    struct stat st {};
    if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(id, f::kNoFile);
    // The resolved name is never a link; one now is a swap since the check.
    if (S_ISLNK(st.st_mode)) return failed(id, ShareNameError::Escaped);
    if (::unlinkat(parent->fd.get(), parent->name.c_str(), is_dir(st) ? AT_REMOVEDIR : 0) != 0)
        return failed(id, (errno == ENOTEMPTY || errno == EEXIST) ? f::kNotEmpty : f::kRemoveFailed);
    return ok_frame(id);
}

FsrpcFrame rename_share_name(const std::filesystem::path& root, uint32_t id, const Json& fields) {
    auto from = resolve_existing(root, fsrpc_text_field(fields, "from"));
    if (!from) return failed(id, from.error());
    if (same_path(*from, root)) return failed(id, f::kRenameRoot);
    auto to = resolve_new(root, fsrpc_text_field(fields, "to"));
    if (!to) return failed(id, to.error());
    const bool replace = fsrpc_flag_field(fields, "replace");
    auto from_parent = open_parent(root, *from);
    if (!from_parent) return from_parent.error() ? failed(id, ShareNameError::Escaped) : failed(id, f::kRenameFailed);
    auto to_parent = open_parent(root, *to);
    if (!to_parent) return to_parent.error() ? failed(id, ShareNameError::Escaped) : failed(id, f::kNoFile);
    struct stat st {};
    if (::fstatat(from_parent->fd.get(), from_parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return failed(id, ShareNameError::Escaped);
    if (!replace && ::fstatat(to_parent->fd.get(), to_parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return failed(id, f::kNameTaken);
    // Without replace the kernel refuses a name taken meanwhile, instead of the check above alone.
    if (::renameat2(from_parent->fd.get(), from_parent->name.c_str(), to_parent->fd.get(), to_parent->name.c_str(),
                    replace ? 0 : RENAME_NOREPLACE) != 0)
        return failed(id, (!replace && errno == EEXIST) ? f::kNameTaken : f::kRenameFailed);
    return ok_frame(id);
}

FsrpcFrame resize_share_file(const std::filesystem::path& root, uint32_t id, const Json& fields) {
    // A size that is missing or not a plain number must not fall back to 0: that would empty the file.
    const auto size = fsrpc_plain_number_field(fields, "size");
    if (!size) return failed(id, f::kWriteFramedWrong);
    auto canonical = resolve_existing(root, fsrpc_text_field(fields, "path"));
    if (!canonical) return failed(id, canonical.error());
    auto opened = open_plain(root, *canonical, O_WRONLY);
    if (!opened.fd) return opened.escaped ? failed(id, ShareNameError::Escaped) : failed(id, f::kOpenFailed);
    if (*size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::ftruncate(opened.fd->get(), static_cast<off_t>(*size)) != 0)
        return failed(id, f::kResizeFailed);
    return ok_frame(id);
}

Task<void> share_reply_send(ShareChannel& channel, const FsrpcFrame& frame) {
    std::string bytes = rpc_frame_encode(frame);
    (void)co_await channel.send(std::move(bytes));
}

Task<void> share_request_serve(Shares& shares, std::shared_ptr<ShareSession> session,
                               std::shared_ptr<ShareChannel> channel, std::string message) {
    auto decoded = rpc_frame_decode(message);
    if (!decoded.frame) {
        log_event("fsshare", "malformed request: {}", fsrpc_decode_error_text(decoded.error));
        share_session_end(shares, session->id, "the consumer sent something unreadable");
        co_return;
    }
    FsrpcFrame request = std::move(*decoded.frame);
    const uint32_t id = request.id;
    // Every reply is a named frame sent once at the end: no temporaries inside a co_await.
    FsrpcFrame reply;
    std::optional<FsrpcFrame> early;
    bool ask_again = false;
    if (request.kind == FsrpcKind::Open) {
        early = grant_state_frame(shares, *session);
    } else if (request.kind == FsrpcKind::Ping) {
        early = rpc_frame_raw(id, FsrpcKind::Pong, std::string());
    } else {
        switch (grant_check(shares, *session)) {
            case GrantState::denied: early = fsrpc_error(id, fsrpc_failures::kNotSharing); break;
            case GrantState::asking:
                // One question at a time per session: a request meanwhile only hears "asking".
                ask_again = !session->reconsent_pending.exchange(true);
                early = fsrpc_error(id, fsrpc_failures::kAsking);
                break;
            case GrantState::granted: grant_touch(shares.grants, *session, shares.clock()); break;
        }
    }
    if (!early && is_write_kind(request.kind) && !share_is_writable(shares.store, session->share))
        early = fsrpc_error(id, fsrpc_failures::kReadOnly);
    if (early) {
        reply = std::move(*early);
        co_await share_reply_send(*channel, reply);
        // Asked only once "asking" went out, so that a quick answer to the question (a refusal
        // ends the session) never reaches the consumer before it.
        if (ask_again) spawn_share_reconsent(shares, session);
        co_return;
    }
    const Json fields = request.kind == FsrpcKind::Write ? Json::object() : fsrpc_fields(request.payload);
    auto& pool = shares.runtime.blocking_pool();
    const auto& root = session->root;
    ShareSession& s = *session;
    switch (request.kind) {
        case FsrpcKind::Stat: {
            auto job = [&] { return stat_share_name(root, id, fields); };
            reply = co_await run_blocking(pool, job);
            break;
        }
        case FsrpcKind::List: {
            const bool writable = share_is_writable(shares.store, session->share);
            auto job = [&] { return list_share_folder(root, id, fields, writable); };
            reply = co_await run_blocking(pool, job);
            break;
        }
        case FsrpcKind::Read: {
            auto job = [&] { return read_share_file(s, id, fields); };
            reply = co_await run_blocking(pool, job);
            break;
        }
        case FsrpcKind::Write: {
            auto job = [&] { return write_share_file(s, id, request.payload); };
            reply = co_await run_blocking(pool, job);
            break;
        }
        case FsrpcKind::Create: {
            auto job = [&] { return create_share_name(root, id, fields); };
            reply = co_await run_blocking(pool, job);
            break;
        }
        case FsrpcKind::Remove: {
            auto job = [&] { return remove_share_name(root, id, fields); };
            reply = co_await run_blocking(pool, job);
            break;
        }
        case FsrpcKind::Rename: {
            auto job = [&] { return rename_share_name(root, id, fields); };
            reply = co_await run_blocking(pool, job);
            break;
        }
        case FsrpcKind::Resize: {
            auto job = [&] { return resize_share_file(root, id, fields); };
            reply = co_await run_blocking(pool, job);
            break;
        }
        case FsrpcKind::NoOp: reply = ok_frame(id); break;
        default: reply = fsrpc_error(id, fsrpc_failures::kUnsupported); break;
    }
    co_await share_reply_send(*channel, reply);
}

}  // namespace velmora
