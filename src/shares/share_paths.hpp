#pragma once
// Turning a consumer's path into a name inside the share, and opening it there. A path is split
// into plain components (nothing that means "up", a drive, a device or a stream on any system),
// resolved against the share's root and checked to stay beneath it; then every file operation
// opens it afresh from a descriptor of the root with openat2, refusing every symbolic link on the
// way, so a folder swapped for a link between the check and the use cannot lead outside.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "shares/share_frames.hpp"

namespace velmora {

enum class ShareNameError { Outside, NotPlain, Escaped, Missing };

// The code and sentence a refused name is answered with.
const FsrpcFailure& share_name_failure(ShareNameError error);

template <class T>
using ShareNameResult = tl::expected<T, ShareNameError>;

// The plain components of a consumer's path ("/" and "\" both separate); empty for the share's
// own folder.
ShareNameResult<std::vector<std::string>> split_share_name(std::string_view path);

// The canonical path of an existing name inside the share.
ShareNameResult<std::filesystem::path> resolve_existing(const std::filesystem::path& root, std::string_view path);

// The canonical parent inside the share joined with the last component, which need not exist.
// The share's own folder is not a new name.
ShareNameResult<std::filesystem::path> resolve_new(const std::filesystem::path& root, std::string_view path);

// Whether `path` is `root` or beneath it, compared component by component.
bool path_is_beneath(const std::filesystem::path& path, const std::filesystem::path& root);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// An owned file descriptor.
class ShareFd {
public:
    ShareFd() = default;
    explicit ShareFd(int fd) : fd_(fd) {}
    ShareFd(ShareFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ShareFd& operator=(ShareFd&& o) noexcept;
    ~ShareFd();
    ShareFd(const ShareFd&) = delete;
    ShareFd& operator=(const ShareFd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Why a confined open failed: the name met a link or left the root (Escaped), or the errno.
struct ConfinedOpenError {
    bool escaped = false;
    int error = 0;
};

// The share's root folder, opened as a place to resolve from (O_PATH).
tl::expected<ShareFd, ConfinedOpenError> open_share_root(const std::filesystem::path& root);

// Opens `relative` (no "..", no leading "/"; "" or "." for the root itself) beneath `root_fd` with
// openat2: no symbolic link, no magic link, nothing outside. `flags` are open(2)'s; O_CLOEXEC
// and O_NOCTTY are always added.
tl::expected<ShareFd, ConfinedOpenError> open_beneath(int root_fd, const std::string& relative, int flags);

// `canonical` (a result of the resolvers) relative to the root, "" for the root itself.
std::string relative_to_root(const std::filesystem::path& canonical, const std::filesystem::path& root);

// Opens `relative` (as relative_to_root gives it) inside the share. The share itself, a folder or
// a single file, is opened by its own path and never through a link; any other name beneath the
// root folder with open_beneath. `flags` as for open_beneath.
tl::expected<ShareFd, ConfinedOpenError> open_in_share(const std::filesystem::path& root, const std::string& relative,
                                                       int flags);

}  // namespace velmora
