#pragma once
// A menu that pops up inside a window, under a point or a rectangle of it (the window's own menu
// button, for instance), with plain text items.
//
// GTK thread only.
#include <functional>
#include <string>
#include <vector>

#include "platform/desktop/tray.hpp"

typedef struct _GtkWidget GtkWidget;

namespace velmora {

// A rectangle of a window, in its logical pixels.
struct MenuAnchor {
    int x = 0;
    int y = 0;
    int w = 1;
    int h = 1;
};

class PopupMenu {
public:
    PopupMenu(const std::vector<TrayMenuItem>& items, std::function<void(const std::string& id)> on_choose);
    ~PopupMenu();
    PopupMenu(const PopupMenu&) = delete;
    PopupMenu& operator=(const PopupMenu&) = delete;

    // Opens under the anchor, its right edge at the anchor's right edge; without an anchor, at
    // the pointer. Nothing when the window is not on screen.
    void popup(GtkWidget* window, const MenuAnchor* anchor);
    void close();
    bool shown() const;
    std::vector<std::string> item_texts() const;
    // Chooses an item exactly as a click on it does. False when there is no such item.
    bool activate(const std::string& id);

private:
    GtkWidget* menu_ = nullptr;
    std::vector<std::pair<std::string, GtkWidget*>> items_;
    std::vector<std::string> texts_;
    std::function<void(const std::string&)> on_choose_;
};

}  // namespace velmora
