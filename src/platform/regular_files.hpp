#pragma once
// Reading and writing a file named by someone else (the agent's disk tools, the account cloud):
// only regular files, opened without blocking so that a FIFO or a device never holds a thread,
// a path holding a NUL refused, and at most 64 MiB written or read whole. All calls block.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace velmora {

inline constexpr uint64_t kFileBytesLimit = uint64_t{64} << 20;
// A NUL ends a C string early: the call would act on another file than the one named.
inline constexpr std::string_view kNulInPathText = "The path contains a NUL character.";

// Why a file could not be used; each caller words it for its own reader.
struct FileFault {
    enum Kind { nul_in_path, directory, not_regular, too_large, system };
    Kind kind = system;
    int error = 0;  // errno, for `system`
};
template <class T>
using FileOutcome = tl::expected<T, FileFault>;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();
    int get() const { return fd_; }
    // Closes it now, for the error a close can report: 0 or errno.
    int close();

private:
    int fd_;
};

struct OpenedFile {
    FileDescriptor fd;
    uint64_t size = 0;  // as the file had it when opened; 0 for the kernel's text files (/proc, /sys)
};

// A regular file opened for reading; the type is read from the open file, not the path, so a
// swap between the two cannot slip a pipe or a device in.
FileOutcome<OpenedFile> open_regular_file(const std::string& path);
// Reads at most `limit` bytes, handing each piece to `piece` as it comes: the count read.
FileOutcome<uint64_t> read_file_pieces(int fd, uint64_t limit, const std::function<void(std::string_view)>& piece);
// The whole file; too_large when it is, or grows while read, past `limit` bytes.
FileOutcome<std::vector<uint8_t>> read_regular_file(const std::string& path, uint64_t limit = kFileBytesLimit);

enum class WriteMode { replace, append };
// Creates the file (its folder must exist) or replaces its content or appends to it; too_large
// past kFileBytesLimit. Nothing is cut before the file is known to be a regular one.
FileOutcome<void> write_regular_file(const std::string& path, std::string_view bytes, WriteMode mode = WriteMode::replace);

}  // namespace velmora
