#include "platform/regular_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmora {

namespace {

tl::unexpected<FileFault> fault(FileFault::Kind kind, int error = 0) { return tl::unexpected(FileFault{kind, error}); }

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The open file's own type, so that what was opened is what is checked.
FileOutcome<struct stat> regular_status(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fault(FileFault::system, errno);
    if (S_ISDIR(st.st_mode)) return fault(FileFault::directory);
    // A pipe, a socket or a device can stay silent or never end.
    if (!S_ISREG(st.st_mode)) return fault(FileFault::not_regular);
    return st;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

FileOutcome<OpenedFile> open_regular_file(const std::string& path) {
    if (has_nul(path)) return fault(FileFault::nul_in_path);
    // Without blocking: opening a FIFO for reading would otherwise wait for a writer.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return fault(FileFault::system, errno);
    auto st = regular_status(fd.get());
    if (!st) return tl::unexpected(st.error());
    return OpenedFile{std::move(fd), static_cast<uint64_t>(st->st_size)};
}

FileOutcome<uint64_t> read_file_pieces(int fd, uint64_t limit, const std::function<void(std::string_view)>& piece) {
    char buffer[64 * 1024];
    uint64_t done = 0;
    while (done < limit) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit - done));
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fault(FileFault::system, errno);
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
        piece(std::string_view(buffer, static_cast<size_t>(n)));
    }
    return done;
}

FileOutcome<std::vector<uint8_t>> read_regular_file(const std::string& path, uint64_t limit) {
    auto file = open_regular_file(path);
    if (!file) return tl::unexpected(file.error());
    if (file->size > limit) return fault(FileFault::too_large);
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(file->size));
    // One byte past the limit tells a file that grew while it was read.
    auto append = [&](std::string_view piece) { bytes.insert(bytes.end(), piece.begin(), piece.end()); };
    auto read = read_file_pieces(file->fd.get(), limit + 1, append);
    if (!read) return tl::unexpected(read.error());
    if (*read > limit) return fault(FileFault::too_large);
    return bytes;
}

FileOutcome<void> write_regular_file(const std::string& path, std::string_view bytes, WriteMode mode) {
    if (has_nul(path)) return fault(FileFault::nul_in_path);
    if (bytes.size() > kFileBytesLimit) return fault(FileFault::too_large);
    // Not truncated on opening: only once it is known to be a regular file. A FIFO without a
    // reader fails to open instead of waiting for one.
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (mode == WriteMode::append ? O_APPEND : 0);
    FileDescriptor fd(::open(path.c_str(), flags, 0666));
    if (fd.get() < 0) return fault(FileFault::system, errno);
    if (auto st = regular_status(fd.get()); !st) return tl::unexpected(st.error());
    if (mode == WriteMode::replace && ::ftruncate(fd.get(), 0) != 0) return fault(FileFault::system, errno);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fault(FileFault::system, errno);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (const int error = fd.close(); error != 0) return fault(FileFault::system, error);
    return {};
}

}  // namespace velmora
