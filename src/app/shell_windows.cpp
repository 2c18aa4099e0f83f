#include "app/shell_windows.hpp"

#include <gtk/gtk.h>

#include "platform/web/web_shell.hpp"

namespace velmora {

std::optional<bool> ShellWindows::is_fullscreen(const std::string& window) {
    GtkWidget* widget = shell_.has_window(window) ? shell_.window_widget(window) : nullptr;
    if (!widget) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

bool ShellWindows::set_fullscreen(const std::string& window, bool on) {
    GtkWidget* widget = shell_.has_window(window) ? shell_.window_widget(window) : nullptr;
    if (!widget) return false;
    if (on) gtk_window_fullscreen(GTK_WINDOW(widget));
    else gtk_window_unfullscreen(GTK_WINDOW(widget));
    return true;
}

bool ShellWindows::set_focus(const std::string& window) {
    if (!shell_.has_window(window)) return false;
    shell_.focus_window(window);
    return true;
}

}  // namespace velmora
