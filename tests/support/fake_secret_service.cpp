#include "support/fake_secret_service.hpp"

#include "support/bus_service.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <vector>

extern char** environ;

namespace velmora::testing {

struct FakeSecretServiceFilter {
    // Runs on GDBus's worker thread for every message; a call to the service is never handed on,
    // so GDBus does not answer it either.
    static GDBusMessage* on_message(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                    gpointer data) {
        auto* self = static_cast<FakeSecretService*>(data);
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        self->calls_.fetch_add(1);
        if (self->mode_ == FakeSecretService::Mode::refusing) {
            GDBusMessage* reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.AccessDenied",
                                                                  "This keychain refuses every request.");
            g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
            g_object_unref(reply);
        }
        g_object_unref(message);
        return nullptr;
    }
};

FakeSecretService::FakeSecretService(Mode mode, std::filesystem::path folder)
    : mode_(mode), folder_(std::move(folder)) {}

FakeSecretService::~FakeSecretService() {
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    if (bus_pid_ > 0) {
        ::kill(bus_pid_, SIGTERM);
        ::waitpid(bus_pid_, nullptr, 0);
    }
}

Result<void> FakeSecretService::start() {
    std::filesystem::create_directories(folder_);
    const std::string listen = "--address=unix:path=" + (folder_ / "bus").string();
    int fds[2];
    if (::pipe(fds) != 0) return fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                               const_cast<char*>("--nofork"), const_cast<char*>(listen.c_str()),
                               const_cast<char*>("--print-address=1"), nullptr};
    const int rc = ::posix_spawnp(&bus_pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        bus_pid_ = -1;
        return fail("dbus-daemon could not be started");
    }
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(fds[0]);
    if (address_.empty()) return fail("dbus-daemon gave no address");

    auto connection = open_bus_service(address_, "org.freedesktop.secrets", FakeSecretServiceFilter::on_message, this);
    if (!connection) return fail(connection.error());
    connection_ = *connection;
    return {};
}

}  // namespace velmora::testing
