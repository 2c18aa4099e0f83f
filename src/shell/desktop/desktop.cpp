#include "shell/desktop/desktop.hpp"

#include "config/app_context.hpp"
#include "platform/async/ui_queue.hpp"
#include "platform/desktop/global_shortcut.hpp"
#include "platform/desktop/popup_menu.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/log.hpp"
#include "shell/pages/cloud_session.hpp"

namespace velmora {

namespace {

constexpr const char* kMainLabel = "main";

bool has_section(const std::optional<std::string>& section) { return section && !section->empty(); }

}  // namespace

void on_tray_menu_event(DesktopActions& actions, std::string_view id) {
    if (id == "show") actions.show_main_window();
    else if (id == "connect") actions.open_connect_page();
    else if (id == "settings") actions.open_options_window(std::nullopt);
    else if (id == "report") actions.open_options_window(std::string("report"));
    else if (id == "quit") actions.quit();
}

void on_global_shortcut(DesktopActions& actions, bool pressed) {
    if (pressed) actions.show_main_window();
}

std::string connect_page_url(CloudSession* cloud) { return cloud_base_or_builtin(cloud) + std::string(kConnectPath); }

Desktop::Desktop(WebShell& shell, UiQueue& ui, Hooks hooks)
    : shell_(shell), ui_(ui), hooks_(std::move(hooks)), sign_in_(shell_sign_in_windows(shell)) {}

Desktop::~Desktop() = default;

void Desktop::show_main_window() { shell_.present_window(kMainLabel); }

void Desktop::focus_main_window() { shell_.focus_window(kMainLabel); }

void Desktop::open_sidebar() {
    if (hooks_.publish) hooks_.publish(kMainLabel, "app-command", Json("show-sidebar"));
    shell_.focus_window(kMainLabel);
}

void Desktop::open_app_menu(std::optional<MenuAnchor> anchor) {
    if (!app_menu_) {
        std::vector<TrayMenuItem> items;
        for (const auto& entry : kTrayMenu) items.push_back({std::string(entry.id), std::string(entry.text)});
        // Chosen after the menu has closed, so "Quit" never ends the program inside its handler.
        app_menu_ = std::make_unique<PopupMenu>(items, [this](const std::string& id) {
            ui_.post([this, id] { on_tray_menu_event(*this, id); });
        });
    }
    app_menu_->popup(shell_.window_widget(kMainLabel), anchor ? &*anchor : nullptr);
}

void Desktop::open_options_window(std::optional<std::string> section) {
    const std::string label(kOptionsLabel);
    if (shell_.has_window(label)) {
        shell_.present_window(label);
        if (has_section(section) && hooks_.publish) hooks_.publish(label, "app-command", Json("page:" + *section));
        return;
    }
    // Built from the UI queue rather than here, so the caller (a command, a menu handler)
    // returns at once; two requests queued back to back find the first one's window.
    ui_.post([this, section = std::move(section)] { build_options_window(section); });
}

void Desktop::build_options_window(const std::optional<std::string>& section) {
    const std::string label(kOptionsLabel);
    if (shell_.has_window(label)) {
        // An earlier request built it meanwhile. The section asked for still has to reach it,
        // or "Report an Issue…" right after "Settings…" would show the wrong page.
        shell_.present_window(label);
        if (has_section(section) && hooks_.publish) hooks_.publish(label, "app-command", Json("page:" + *section));
        return;
    }
    const std::string url = std::string(kOptionsUrl) + (has_section(section) ? "#" + *section : "");
    WindowSpec spec;
    spec.label = label;
    spec.title = "AI Velmora Settings";
    spec.width = 980;
    spec.height = 820;
    spec.min_width = 640;
    spec.min_height = 480;
    if (hooks_.trusted_view) spec.view = hooks_.trusted_view(label, url);
    spec.view.label = label;
    spec.view.url = url;
    if (auto built = shell_.create_window(spec); !built)
        log_event("options", "settings window build failed: {}", built.error());
}

void Desktop::open_connect_page() {
    const auto cloud = hooks_.cloud ? hooks_.cloud() : nullptr;
    const std::string url = connect_page_url(cloud.get());
    show_main_window();
    if (hooks_.open_tab) hooks_.open_tab(url);
}

void Desktop::quit() {
    if (hooks_.quit) hooks_.quit();
}

void Desktop::create_tray(const AppContext& context, const std::string& icon_folder) {
    TraySpec spec;
    spec.id = std::string(kTrayId);
    spec.title = std::string(kTrayTitle);
    spec.icon_rgba.assign(context.window_icon.begin(), context.window_icon.end());
    spec.icon_size = 32;
    spec.icon_folder = icon_folder;
    for (const auto& entry : kTrayMenu) spec.items.push_back({std::string(entry.id), std::string(entry.text)});
    spec.on_menu = [this](const std::string& id) { on_tray_menu_event(*this, id); };
    // Indicator trays open the menu on every click and report none; a middle click shows the
    // main window, as a click on the icon would.
    spec.secondary_activate_item = "show";
    auto tray = Tray::create(spec);
    if (!tray) {
        log_event("tray", "unavailable: {}", tray.error());
        return;
    }
    tray_ = std::move(*tray);
}

void Desktop::register_shortcut() {
    auto accelerator = parse_accelerator(kGlobalShortcut);
    if (!accelerator) return;
    auto shortcut = GlobalShortcut::register_shortcut(*accelerator, [this](bool pressed) { on_global_shortcut(*this, pressed); });
    if (shortcut) shortcut_ = std::move(*shortcut);
}

}  // namespace velmora
