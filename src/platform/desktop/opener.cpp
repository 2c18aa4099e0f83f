#include "platform/desktop/opener.hpp"

#include <gio/gio.h>

namespace velmora {

namespace {

std::string file_uri(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

}  // namespace

Result<void> DesktopOpener::open_uri(std::string_view uri) {
    const std::string text(uri);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) return {};
    std::string message = error && error->message ? error->message : "No program is set up to open " + text + ".";
    if (error) g_error_free(error);
    return fail(message);
}

Result<void> DesktopOpener::open_path(const std::filesystem::path& path) {
    const std::string uri = file_uri(path);
    if (uri.empty()) return fail("That file's name cannot be handed to another program.");
    return open_uri(uri);
}

Result<void> DesktopOpener::show_in_folder(const std::filesystem::path& path) {
    const std::string uri = file_uri(path);
    if (uri.empty()) return fail("That file's name cannot be handed to another program.");
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string message = error && error->message ? error->message : "The desktop session bus is not available.";
        if (error) g_error_free(error);
        return fail(message);
    }
    const gchar* uris[] = {uri.c_str(), nullptr};
    // Not waited for: without a file manager nothing is shown, which is all that can happen.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_object_unref(bus);
    return {};
}

}  // namespace velmora
