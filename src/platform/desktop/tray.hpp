#pragma once
// The tray icon with its menu, on the desktop's StatusNotifierItem tray through
// libayatana-appindicator3 (or the older libappindicator3), loaded at run time so that the
// program starts on desktops that have neither.
//
// GTK thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

typedef struct _GtkWidget GtkWidget;

namespace velmora {

struct TrayMenuItem {
    std::string id;
    std::string text;  // shown as it is: no mnemonics, no accelerator
};

struct TraySpec {
    std::string id;
    std::string title;  // the indicator's accessible title; the closest such trays come to a tooltip
    // The icon, square, RGBA rows from the top. It is written as a PNG into icon_folder, where
    // the tray host reads it.
    std::vector<uint8_t> icon_rgba;
    int icon_size = 0;
    std::filesystem::path icon_folder;
    std::vector<TrayMenuItem> items;
    std::function<void(const std::string& id)> on_menu;
    // Indicator trays open the menu on a primary click and report no clicks of their own; a
    // middle click activates this item instead (empty: none).
    std::string secondary_activate_item;
};

class Tray {
public:
    // Fails with a sentence when no indicator library loads or the icon cannot be written.
    static Result<std::unique_ptr<Tray>> create(const TraySpec& spec);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Chooses a menu item exactly as a click on it does. False when there is no such item.
    bool activate(const std::string& id);
    std::vector<std::string> item_ids() const;

    struct Library;

private:
    Tray() = default;
    const Library* lib_ = nullptr;
    void* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::vector<std::pair<std::string, GtkWidget*>> items_;
    std::function<void(const std::string&)> on_menu_;
};

}  // namespace velmora
