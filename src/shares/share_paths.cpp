#include "shares/share_paths.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "util/text.hpp"

namespace velmora {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool reserved_stem(std::string_view component) {
    const auto dot = component.find('.');
    const std::string stem = ascii_lower(component.substr(0, dot));
    static constexpr std::string_view kNames[] = {"con", "prn", "aux", "nul"};
    for (auto n : kNames)
        if (stem == n) return true;
    if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9')
        return true;
    return false;
}

// Why one component is not a plain name, checked in this order.
std::optional<ShareNameError> component_error(std::string_view c) {
    if (c.empty()) return ShareNameError::NotPlain;
    if (c == ".") return ShareNameError::NotPlain;
    if (c == "..") return ShareNameError::Outside;
    if (c.find(':') != std::string_view::npos) return ShareNameError::Outside;
    for (unsigned char ch : c)
        if (ch < 0x20 || ch == '"' || ch == '*' || ch == '<' || ch == '>' || ch == '?' || ch == '|')
            return ShareNameError::NotPlain;
    if (c.back() == ' ' || c.back() == '.') return ShareNameError::NotPlain;
    if (reserved_stem(c)) return ShareNameError::NotPlain;
    return std::nullopt;
}

std::filesystem::path join(const std::filesystem::path& root, const std::vector<std::string>& parts, size_t count) {
    std::filesystem::path p = root;
    for (size_t i = 0; i < count; ++i) p /= parts[i];
    return p;
}

ShareNameResult<std::filesystem::path> canonical_beneath(const std::filesystem::path& joined,
                                                         const std::filesystem::path& root) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(joined, ec);
    if (ec) return tl::unexpected(ShareNameError::Missing);
    if (!path_is_beneath(canonical, root)) return tl::unexpected(ShareNameError::Escaped);
    return canonical;
}

}  // namespace

const FsrpcFailure& share_name_failure(ShareNameError error) {
    switch (error) {
        case ShareNameError::Outside: return fsrpc_failures::kOutside;
        case ShareNameError::NotPlain: return fsrpc_failures::kNotPlain;
        case ShareNameError::Escaped: return fsrpc_failures::kEscaped;
        case ShareNameError::Missing: return fsrpc_failures::kNoFile;
    }
    return fsrpc_failures::kEscaped;
}

ShareNameResult<std::vector<std::string>> split_share_name(std::string_view path) {
    std::vector<std::string> parts;
    if (path.empty()) return parts;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return tl::unexpected(ShareNameError::Outside);
    if (path.find("\\\\?\\") != std::string_view::npos || path.find("\\??\\") != std::string_view::npos)
        return tl::unexpected(ShareNameError::Outside);
    if (is_separator(path[0])) path.remove_prefix(1);
    if (path.empty()) return parts;
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < path.size() && !is_separator(path[end])) ++end;
        const std::string_view c = path.substr(start, end - start);
        if (auto e = component_error(c)) return tl::unexpected(*e);
        parts.emplace_back(c);
        if (end == path.size()) break;
        start = end + 1;
    }
    return parts;
}

bool path_is_beneath(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a == b || (path_is_beneath(a, b) && path_is_beneath(b, a));
}

ShareNameResult<std::filesystem::path> resolve_existing(const std::filesystem::path& root, std::string_view path) {
    auto parts = split_share_name(path);
    if (!parts) return tl::unexpected(parts.error());
    return canonical_beneath(join(root, *parts, parts->size()), root);
}

ShareNameResult<std::filesystem::path> resolve_new(const std::filesystem::path& root, std::string_view path) {
    auto parts = split_share_name(path);
    if (!parts) return tl::unexpected(parts.error());
    if (parts->empty()) return tl::unexpected(ShareNameError::Outside);
    auto parent = canonical_beneath(join(root, *parts, parts->size() - 1), root);
    if (!parent) return tl::unexpected(parent.error());
    return *parent / parts->back();
}

std::string relative_to_root(const std::filesystem::path& canonical, const std::filesystem::path& root) {
    auto p = canonical.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty()) continue;
        if (p == canonical.end()) return {};
        ++p;
    }
    std::string out;
    for (; p != canonical.end(); ++p) {
        if (p->empty()) continue;
        if (!out.empty()) out += '/';
        out += p->string();
    }
    return out;
}

ShareFd& ShareFd::operator=(ShareFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

ShareFd::~ShareFd() {
    if (fd_ >= 0) ::close(fd_);
}

tl::expected<ShareFd, ConfinedOpenError> open_share_root(const std::filesystem::path& root) {
    const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(ConfinedOpenError{false, errno});
    return ShareFd(fd);
}

tl::expected<ShareFd, ConfinedOpenError> open_in_share(const std::filesystem::path& root, const std::string& relative,
                                                       int flags) {
    if (!relative.empty()) {
        auto root_fd = open_share_root(root);
        if (!root_fd) return tl::unexpected(root_fd.error());
        return open_beneath(root_fd->get(), relative, flags);
    }
    // A shared single file has nothing to resolve from, so the root is opened by its own path,
    // which was canonical when the share list was read: a link there now is a swap since.
    const int fd = ::open(root.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY));
    if (fd < 0) return tl::unexpected(ConfinedOpenError{errno == ELOOP, errno});
    ShareFd owned(fd);
    // O_PATH with O_NOFOLLOW opens a link itself instead of refusing it.
    struct stat st {};
    if (::fstat(owned.get(), &st) != 0) return tl::unexpected(ConfinedOpenError{false, errno});
    if (S_ISLNK(st.st_mode)) return tl::unexpected(ConfinedOpenError{true, ELOOP});
    return owned;
}

tl::expected<ShareFd, ConfinedOpenError> open_beneath(int root_fd, const std::string& relative, int flags) {
    open_how how{};
    // O_PATH takes no other flags in openat2 (plain openat drops them silently).
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY));
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const char* name = relative.empty() ? "." : relative.c_str();
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root_fd, name, &how, sizeof how);
        if (fd >= 0) return ShareFd(static_cast<int>(fd));
        const int e = errno;
        // A rename elsewhere on the file system during the walk; the kernel asks for a retry.
        if ((e == EAGAIN || e == EINTR) && attempt < 16) continue;
        return tl::unexpected(ConfinedOpenError{e == ELOOP || e == EXDEV, e});
    }
}

}  // namespace velmora
