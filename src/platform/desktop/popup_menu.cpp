#include "platform/desktop/popup_menu.hpp"

#include <algorithm>

#include <gtk/gtk.h>

namespace velmora {

namespace {

struct ItemBinding {
    std::function<void(const std::string&)>* on_choose;
    std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* binding = static_cast<ItemBinding*>(data);
    if (*binding->on_choose) (*binding->on_choose)(binding->id);
}

}  // namespace

PopupMenu::PopupMenu(const std::vector<TrayMenuItem>& items, std::function<void(const std::string&)> on_choose)
    : on_choose_(std::move(on_choose)) {
    menu_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    for (const auto& item : items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemBinding{&on_choose_, item.id},
                              [](gpointer p, GClosure*) { delete static_cast<ItemBinding*>(p); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        gtk_widget_show(widget);
        items_.emplace_back(item.id, widget);
        texts_.push_back(item.text);
    }
}

PopupMenu::~PopupMenu() {
    for (const auto& [id, widget] : items_)
        g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(&on_item_activate), nullptr);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
}

void PopupMenu::popup(GtkWidget* window, const MenuAnchor* anchor) {
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    if (!gdk) return;
    // A menu attached to the window follows its theme and closes with it.
    if (gtk_menu_get_attach_widget(GTK_MENU(menu_)) != window) {
        if (gtk_menu_get_attach_widget(GTK_MENU(menu_))) gtk_menu_detach(GTK_MENU(menu_));
        gtk_menu_attach_to_widget(GTK_MENU(menu_), window, nullptr);
    }
    GdkRectangle rect{0, 0, 1, 1};
    if (anchor) {
        rect = GdkRectangle{anchor->x, anchor->y, std::max(1, anchor->w), std::max(1, anchor->h)};
    } else if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk))) {
        gdk_window_get_device_position(gdk, gdk_seat_get_pointer(seat), &rect.x, &rect.y, nullptr);
    }
    gtk_menu_popup_at_rect(GTK_MENU(menu_), gdk, &rect, anchor ? GDK_GRAVITY_SOUTH_EAST : GDK_GRAVITY_NORTH_WEST,
                           anchor ? GDK_GRAVITY_NORTH_EAST : GDK_GRAVITY_NORTH_WEST, nullptr);
}

void PopupMenu::close() { gtk_menu_popdown(GTK_MENU(menu_)); }

bool PopupMenu::shown() const { return gtk_widget_get_visible(menu_); }

std::vector<std::string> PopupMenu::item_texts() const { return texts_; }

bool PopupMenu::activate(const std::string& id) {
    for (const auto& [item_id, widget] : items_) {
        if (item_id != id) continue;
        close();
        gtk_menu_item_activate(GTK_MENU_ITEM(widget));
        return true;
    }
    return false;
}

}  // namespace velmora
