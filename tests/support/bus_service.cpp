#include "support/bus_service.hpp"

namespace velmora::testing {

namespace {

std::string take_message(GError*& error) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

}  // namespace

Result<GDBusConnection*> open_bus_service(const std::string& address, const char* name,
                                          GDBusMessageFilterFunction filter, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) return fail("could not connect to the bus: " + take_message(error));
    // Before the name is taken, so no call slips past.
    g_dbus_connection_add_filter(connection, filter, data, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &error);
    guint32 answer = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
    }
    if (answer != 1) {
        const std::string why = reply ? std::string("the name ") + name + " is taken" : "could not take the name: " + take_message(error);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        return fail(why);
    }
    return connection;
}

}  // namespace velmora::testing
