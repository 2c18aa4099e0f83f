#include "platform/web/gtk_view_host.hpp"

#include <cmath>

#include <gtk/gtk.h>

namespace velmora {

std::vector<std::string> GtkViewHost::labels() const { return shell_.labels(); }

std::optional<std::string> GtkViewHost::window_label(std::string_view view) const {
    return shell_.window_of(std::string(view));
}

std::optional<std::string> GtkViewHost::current_url(std::string_view view) const {
    return shell_.current_url(std::string(view));
}

bool GtkViewHost::emit(std::string_view view, std::string_view event, const Json& payload) {
    const std::string label(view);
    if (!shell_.has_view(label)) return false;
    shell_.emit(label, std::string(event), payload);
    return true;
}

bool GtkViewHost::emit_text(std::string_view view, std::string_view event, std::string payload_text) {
    const std::string label(view);
    if (!shell_.has_view(label)) return false;
    shell_.emit_text_in_world(label, "", std::string(event), std::move(payload_text));
    return true;
}

std::optional<Json> GtkViewHost::event_filter(std::string_view view, std::string_view event) const {
    return shell_.event_filter(std::string(view), std::string(event));
}

bool GtkViewHost::evaluate(std::string_view view, std::string_view script) {
    const std::string label(view);
    if (!shell_.has_view(label)) return false;
    shell_.evaluate(label, std::string(script));
    return true;
}

bool GtkViewHost::evaluate_in_world(std::string_view view, std::string_view world, std::string_view script) {
    const std::string label(view);
    if (!shell_.has_view(label)) return false;
    shell_.evaluate(label, std::string(script), std::string(world));
    return true;
}

std::optional<ViewRect> GtkViewHost::bounds(std::string_view view) const {
    auto r = shell_.rect(std::string(view));
    if (!r) return std::nullopt;
    return ViewRect{double(r->x), double(r->y), double(r->w), double(r->h)};
}

bool GtkViewHost::set_bounds(std::string_view view, const ViewRect& rect) {
    const std::string label(view);
    if (!shell_.has_view(label)) return false;
    shell_.set_rect(label, Rect{int(std::lround(rect.x)), int(std::lround(rect.y)), int(std::lround(rect.w)),
                                int(std::lround(rect.h))});
    return true;
}

bool GtkViewHost::set_window_theme(std::string_view window, WindowTheme theme) {
    if (!shell_.has_window(std::string(window))) return false;
    // GTK 3 has one dark-theme preference for the whole program rather than one per window.
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    if (theme == WindowTheme::FollowDesktop) gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    else g_object_set(settings, "gtk-application-prefer-dark-theme", theme == WindowTheme::Dark, nullptr);
    return true;
}

}  // namespace velmora
