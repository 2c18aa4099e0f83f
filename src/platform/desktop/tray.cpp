#include "platform/desktop/tray.hpp"

#include <dlfcn.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

namespace velmora {

// The few entry points of the indicator library, which ships no headers here. Both libraries
// share this C interface.
struct Tray::Library {
    using New = void* (*)(const char* id, const char* icon_name, int category, const char* icon_theme_path);
    using SetStatus = void (*)(void* indicator, int status);
    using SetMenu = void (*)(void* indicator, GtkMenu* menu);
    using SetTitle = void (*)(void* indicator, const char* title);
    using SetSecondary = void (*)(void* indicator, GtkWidget* item);

    void* handle = nullptr;
    New make = nullptr;
    SetStatus set_status = nullptr;
    SetMenu set_menu = nullptr;
    SetTitle set_title = nullptr;          // optional: older versions lack it
    SetSecondary set_secondary = nullptr;  // optional
};

namespace {

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;
constexpr const char* kIconName = "ai-velmora-tray";

// Loaded once for the process and never unloaded: GObject types cannot be unregistered.
Result<const Tray::Library*> load_library() {
    static Tray::Library lib;
    static std::string error;
    static bool tried = false;
    if (tried) {
        if (lib.handle) return &lib;
        return fail(error);
    }
    tried = true;
    std::string reasons;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
        void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* why = ::dlerror();
            if (!reasons.empty()) reasons += "; ";
            reasons += why ? why : name;
            continue;
        }
        lib.make = reinterpret_cast<Tray::Library::New>(::dlsym(h, "app_indicator_new_with_path"));
        lib.set_status = reinterpret_cast<Tray::Library::SetStatus>(::dlsym(h, "app_indicator_set_status"));
        lib.set_menu = reinterpret_cast<Tray::Library::SetMenu>(::dlsym(h, "app_indicator_set_menu"));
        lib.set_title = reinterpret_cast<Tray::Library::SetTitle>(::dlsym(h, "app_indicator_set_title"));
        lib.set_secondary =
            reinterpret_cast<Tray::Library::SetSecondary>(::dlsym(h, "app_indicator_set_secondary_activate_target"));
        if (lib.make && lib.set_status && lib.set_menu) {
            lib.handle = h;
            return &lib;
        }
        if (!reasons.empty()) reasons += "; ";
        reasons += std::string(name) + " lacks the indicator functions";
        ::dlclose(h);
    }
    error = "no tray library could be loaded (" + reasons + ")";
    return fail(error);
}

Result<void> write_icon(const TraySpec& spec) {
    const size_t need = static_cast<size_t>(spec.icon_size) * static_cast<size_t>(spec.icon_size) * 4;
    if (spec.icon_size <= 0 || spec.icon_rgba.size() != need) return fail("the tray icon has no image");
    std::error_code ec;
    std::filesystem::create_directories(spec.icon_folder, ec);
    if (ec) return fail("cannot create the icon folder " + spec.icon_folder.string() + ": " + ec.message());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(spec.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_size,
                                                 spec.icon_size, spec.icon_size * 4, nullptr, nullptr);
    const std::string path = (spec.icon_folder / (std::string(kIconName) + ".png")).string();
    GError* error = nullptr;
    const gboolean ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!ok) {
        std::string message = "cannot write the tray icon " + path + ": " + (error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return fail(message);
    }
    return {};
}

struct ItemBinding {
    std::function<void(const std::string&)>* on_menu;
    std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* binding = static_cast<ItemBinding*>(data);
    if (*binding->on_menu) (*binding->on_menu)(binding->id);
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(const TraySpec& spec) {
    auto lib = load_library();
    if (!lib) return fail(lib.error());
    if (auto icon = write_icon(spec); !icon) return fail(icon.error());

    std::unique_ptr<Tray> tray(new Tray());
    tray->lib_ = *lib;
    tray->on_menu_ = spec.on_menu;
    GtkWidget* menu = gtk_menu_new();
    tray->menu_ = GTK_WIDGET(g_object_ref_sink(menu));
    for (const auto& item : spec.items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                              new ItemBinding{&tray->on_menu_, item.id},
                              [](gpointer p, GClosure*) { delete static_cast<ItemBinding*>(p); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        gtk_widget_show(widget);
        tray->items_.emplace_back(item.id, widget);
    }

    const std::string folder = spec.icon_folder.string();
    void* indicator = (*lib)->make(spec.id.c_str(), kIconName, kCategoryApplicationStatus, folder.c_str());
    if (!indicator) return fail("the tray library could not create the icon");
    tray->indicator_ = indicator;
    if ((*lib)->set_title) (*lib)->set_title(indicator, spec.title.c_str());
    (*lib)->set_menu(indicator, GTK_MENU(menu));
    if ((*lib)->set_secondary && !spec.secondary_activate_item.empty()) {
        for (const auto& [id, widget] : tray->items_)
            if (id == spec.secondary_activate_item) (*lib)->set_secondary(indicator, widget);
    }
    (*lib)->set_status(indicator, kStatusActive);
    return tray;
}

Tray::~Tray() {
    // The tray host may keep the menu alive; its items must not call into a gone Tray.
    for (const auto& [id, widget] : items_)
        g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(&on_item_activate), nullptr);
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
}

bool Tray::activate(const std::string& id) {
    for (const auto& [item_id, widget] : items_) {
        if (item_id == id) {
            gtk_menu_item_activate(GTK_MENU_ITEM(widget));
            return true;
        }
    }
    return false;
}

std::vector<std::string> Tray::item_ids() const {
    std::vector<std::string> ids;
    for (const auto& [id, widget] : items_) ids.push_back(id);
    return ids;
}

}  // namespace velmora
