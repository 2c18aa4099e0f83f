#include "support/small_disk.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace velmora::testing {

namespace fs = std::filesystem;

namespace {

// Reads what the helper says until `until` or its end; at most `ms` in all.
std::string read_until(int fd, const std::string& until, int ms) {
    std::string said;
    while (said.find(until) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) break;
        char chunk[512];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        said.append(chunk, static_cast<size_t>(n));
    }
    return said;
}

}  // namespace

Result<std::unique_ptr<SmallDisk>> SmallDisk::mount(const fs::path& folder, size_t bytes) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    int hold[2];
    int talk[2];
    if (::pipe2(hold, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(talk, O_CLOEXEC) != 0) {
        ::close(hold[0]);
        ::close(hold[1]);
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    const std::string size = "size=" + std::to_string(bytes) + ",mode=0700";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(hold[0], STDIN_FILENO);
        ::dup2(talk[1], STDOUT_FILENO);
        ::dup2(talk[1], STDERR_FILENO);
        // "ready" once mounted; then it holds the namespace until its input ends.
        ::execlp("unshare", "unshare", "-rm", "sh", "-c",
                 "mount -t tmpfs -o \"$1\" velmora-small-disk \"$0\" && echo ready && exec cat >/dev/null",
                 folder.c_str(), size.c_str(), static_cast<char*>(nullptr));
        const char* why = "cannot run unshare\n";
        (void)!::write(STDERR_FILENO, why, std::strlen(why));
        ::_exit(127);
    }
    ::close(hold[0]);
    ::close(talk[1]);
    if (pid < 0) {
        ::close(hold[1]);
        ::close(talk[0]);
        return fail(std::string("fork: ") + std::strerror(errno));
    }
    std::string said = read_until(talk[0], "ready\n", 20000);
    ::close(talk[0]);
    if (said.find("ready\n") == std::string::npos) {
        ::close(hold[1]);
        ::waitpid(pid, nullptr, 0);
        while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
        return fail("no mount namespace for a small disk: " + (said.empty() ? std::string("no answer") : said));
    }
    return std::unique_ptr<SmallDisk>(
        new SmallDisk(pid, hold[1], fs::path("/proc/" + std::to_string(pid) + "/root") / folder.relative_path()));
}

SmallDisk::~SmallDisk() {
    ::close(hold_fd_);
    ::waitpid(pid_, nullptr, 0);
}

Result<void> SmallDisk::fill() {
    const fs::path filler = path_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fail(filler.string() + ": " + std::strerror(errno));
    const std::string block(4096, 'x');
    int err = 0;
    while (err == 0) {
        if (::write(fd, block.data(), block.size()) < 0) err = errno;
    }
    // The last pages may take a byte at a time.
    while (::write(fd, "x", 1) == 1) {
    }
    ::close(fd);
    if (err != ENOSPC) return fail(filler.string() + ": " + std::strerror(err));
    return {};
}

void SmallDisk::free() {
    std::error_code ec;
    fs::remove(path_ / "filler", ec);
}

}  // namespace velmora::testing
