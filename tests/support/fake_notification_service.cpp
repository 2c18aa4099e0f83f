#include "support/fake_notification_service.hpp"

#include "support/bus_service.hpp"

#include <gio/gio.h>

#include <cstdlib>

namespace velmora::testing {

struct FakeNotificationFilter {
    // Runs on GDBus's worker thread for every message, so no main loop is needed.
    static GDBusMessage* on_message(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                    gpointer data) {
        auto* self = static_cast<FakeNotificationService*>(data);
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.Notifications") != 0)
            return message;
        GDBusMessage* reply = nullptr;
        GVariant* body = g_dbus_message_get_body(message);
        if (g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0 && body &&
            g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
            const char *app = nullptr, *icon = nullptr, *summary = nullptr, *text = nullptr;
            guint32 replaces = 0;
            gint32 timeout = 0;
            g_variant_get(body, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &text, nullptr, nullptr,
                          &timeout);
            self->record({app, summary, text});
            reply = g_dbus_message_new_method_reply(message);
            g_dbus_message_set_body(reply, g_variant_new("(u)", 7u));
        } else {
            reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.UnknownMethod",
                                                    "Only Notify is served here.");
        }
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
        g_object_unref(message);
        return nullptr;
    }
};

FakeNotificationService::~FakeNotificationService() {
    if (!connection_) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

Result<void> FakeNotificationService::start() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return fail("no session bus: run through tests/harness/with-session");
    auto connection =
        open_bus_service(address, "org.freedesktop.Notifications", FakeNotificationFilter::on_message, this);
    if (!connection) return fail(connection.error());
    connection_ = *connection;
    return {};
}

void FakeNotificationService::record(ShownNotification n) {
    {
        std::lock_guard lock(mutex_);
        shown_.push_back(std::move(n));
    }
    cv_.notify_all();
}

std::vector<ShownNotification> FakeNotificationService::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

bool FakeNotificationService::wait_for(size_t n, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return shown_.size() >= n; });
}

}  // namespace velmora::testing
