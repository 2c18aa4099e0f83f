#pragma once
// A small disk of a test's own: a tmpfs of a few hundred KiB mounted over a folder in the mount
// namespace of a helper process (`unshare -rm`: root with CAP_SYS_ADMIN, or user namespaces),
// which this process reaches through /proc/<helper>/root. The test fills it as another program
// would and frees it again; the mount and everything on it go with the helper, so nothing of it
// outlives the test, even when the test crashes.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace velmora::testing {

class SmallDisk {
public:
    // The disk mounted over `folder` (made when missing), or why this machine allows none.
    static Result<std::unique_ptr<SmallDisk>> mount(const std::filesystem::path& folder, size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // The disk's root as this process reaches it.
    const std::filesystem::path& path() const { return path_; }
    // Writes a filler file until the disk is full; fails when the disk refused for another
    // reason than "no space".
    Result<void> fill();
    // Removes the filler.
    void free();

private:
    SmallDisk(pid_t pid, int hold_fd, std::filesystem::path path) : pid_(pid), hold_fd_(hold_fd), path_(std::move(path)) {}

    pid_t pid_;
    int hold_fd_;  // the helper's standard input: it lives until this end closes
    std::filesystem::path path_;
};

}  // namespace velmora::testing
