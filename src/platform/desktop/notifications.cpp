#include "platform/desktop/notifications.hpp"

#include <gio/gio.h>

#include "util/text.hpp"

namespace velmora {

Result<uint32_t> DesktopNotifier::show(std::string_view title, std::string_view body) const {
    GError* error = nullptr;
    // The bus connection is shared and thread-safe; GIO keeps it for the life of the process.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string message = error ? error->message : "no session bus";
        g_clear_error(&error);
        return fail("Could not reach the desktop's session bus: " + message);
    }
    // D-Bus strings must be valid UTF-8.
    const std::string app = utf8_lossy(app_name_), summary = utf8_lossy(title), text = utf8_lossy(body);
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", summary.c_str(), text.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(time_limit_.count()), nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        std::string message = error ? error->message : "no answer";
        g_clear_error(&error);
        return fail("The desktop did not show the notification: " + message);
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return static_cast<uint32_t>(id);
}

}  // namespace velmora
