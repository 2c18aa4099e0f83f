#include "platform/desktop/single_instance.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <glib-unix.h>
#include <glib.h>

namespace velmora {

namespace {

bool fill_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

// True when a running instance accepted the hand-over.
bool hand_over(const std::string& path) {
    sockaddr_un addr;
    if (!fill_address(path, addr)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) {
        const char msg[] = "activate\n";
        ok = ::write(fd, msg, sizeof msg - 1) == static_cast<ssize_t>(sizeof msg - 1);
        char ack = 0;
        // Wait for the first instance to read it so the message is not lost when we exit.
        if (ok) ok = ::read(fd, &ack, 1) == 1;
    }
    ::close(fd);
    return ok;
}

gboolean on_incoming(gint fd, GIOCondition, gpointer data) {
    auto* self_cb = static_cast<std::function<void()>*>(data);
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return G_SOURCE_CONTINUE;
    char buf[32];
    const ssize_t n = ::read(client, buf, sizeof buf);
    if (n > 0) {
        const char ack = '1';
        (void)!::write(client, &ack, 1);
    }
    ::close(client);
    // The arguments and working folder of the second start are of no interest: it only asks
    // to be shown.
    if (n > 0 && *self_cb) (*self_cb)();
    return G_SOURCE_CONTINUE;
}

}  // namespace

SingleInstance::SingleInstance(std::string app_id, std::string socket_path) : path_(std::move(socket_path)) {
    if (path_.empty()) {
        const char* runtime = g_getenv("XDG_RUNTIME_DIR");
        if (runtime && *runtime) path_ = std::string(runtime) + "/" + app_id + ".instance";
        else path_ = std::string(g_get_tmp_dir()) + "/" + app_id + "-" + std::to_string(::getuid()) + ".instance";
    }
}

SingleInstance::~SingleInstance() {
    if (watch_) g_source_remove(watch_);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
}

InstanceRole SingleInstance::acquire(std::function<void()> on_second) {
    on_second_ = std::move(on_second);
    sockaddr_un addr;
    if (!fill_address(path_, addr)) return InstanceRole::primary;  // cannot guard; run anyway
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (hand_over(path_)) return InstanceRole::secondary;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return InstanceRole::primary;
        const mode_t old = ::umask(0077);  // the socket is for this user alone
        const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::umask(old);
        if (bound == 0 && ::listen(fd, 8) == 0) {
            listen_fd_ = fd;
            watch_ = g_unix_fd_add(fd, G_IO_IN, on_incoming, &on_second_);
            return InstanceRole::primary;
        }
        const int err = errno;
        ::close(fd);
        // A socket file that nobody answers is left over from a crashed run.
        if (err == EADDRINUSE && !hand_over(path_)) ::unlink(path_.c_str());
    }
    return InstanceRole::primary;
}

}  // namespace velmora
