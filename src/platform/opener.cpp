#include "platform/opener.hpp"

#include <gio/gio.h>

namespace velmora {

Result<void> DesktopOpener::open_uri(std::string_view uri) {
    const std::string text(uri);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) return {};
    std::string message = error && error->message ? error->message : "No program is set up to open " + text + ".";
    if (error) g_error_free(error);
    return fail(message);
}

}  // namespace velmora
