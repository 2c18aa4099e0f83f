#pragma once
// The ways the user brings the program's windows forward from outside the pages: the tray icon
// and its menu, the global shortcut, the settings window "options", and the shell page's small
// window commands.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/web_shell.hpp"
#include "shell/desktop/desktop_commands.hpp"
#include "shell/pages/identity.hpp"
#include "util/json.hpp"

namespace velmora {

class CloudSession;
class GlobalShortcut;
class PopupMenu;
class Tray;
class UiQueue;
struct AppContext;

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTitle = "AI Velmora";
inline constexpr std::string_view kGlobalShortcut = "CmdOrCtrl+Shift+Space";
inline constexpr std::string_view kOptionsLabel = "options";
inline constexpr std::string_view kOptionsUrl = "ql://localhost/app/options.html";
inline constexpr std::string_view kConnectPath = "/app/connect";

struct TrayMenuEntry {
    std::string_view id;
    std::string_view text;
};
// In menu order. The texts end in the one character U+2026, not three full stops.
inline constexpr TrayMenuEntry kTrayMenu[] = {
    {"show", "Show AI Velmora"},
    {"connect", "Calls & Remote PC\u2026"},
    {"settings", "Settings\u2026"},
    {"report", "Report an Issue\u2026"},
    {"quit", "Quit"},
};

// What the tray menu and the shortcut ask of the program.
class DesktopActions {
public:
    virtual ~DesktopActions() = default;
    // Unminimizes, shows and focuses "main"; nothing when it is gone.
    virtual void show_main_window() = 0;
    // Brings the settings window forward, opening it when there is none; returns at once.
    virtual void open_options_window(std::optional<std::string> section) = 0;
    // "main" forward and the cloud's connect page in a new active tab.
    virtual void open_connect_page() = 0;
    // Asks the event loop to end with status 0 (the exit clean-up runs as for any exit).
    virtual void quit() = 0;
};

// The item id is compared exactly; an unknown id does nothing.
void on_tray_menu_event(DesktopActions& actions, std::string_view id);
void on_global_shortcut(DesktopActions& actions, bool pressed);

// The cloud's connect page: the cloud base address (the built-in one without a cloud link) and
// "/app/connect".
std::string connect_page_url(CloudSession* cloud);

// The program's side of all of this, on the webview shell. GTK thread only, except where noted.
class Desktop : public DesktopActions, public DesktopServices {
public:
    struct Hooks {
        // Creates a web view spec for a trusted page (the page script, the navigation filter).
        std::function<ViewSpec(std::string label, std::string url)> trusted_view;
        // bus_publish of the event bus: to one view, queued until it subscribes. Any thread.
        std::function<void(const std::string& label, const std::string& event, Json payload)> publish;
        // Opens the address in a new tab and makes it the active one; empty until the tab strip
        // exists (then "connect" only brings "main" forward).
        std::function<void(const std::string& url)> open_tab;
        std::function<std::shared_ptr<CloudSession>()> cloud;
        std::function<void()> quit;
    };

    Desktop(WebShell& shell, UiQueue& ui, Hooks hooks);
    ~Desktop() override;

    void show_main_window() override;
    void open_options_window(std::optional<std::string> section) override;
    void open_connect_page() override;
    void quit() override;

    // The commands of the shell page.
    void focus_main_window() override;  // shows and focuses "main" without unminimizing it
    void open_sidebar() override;       // "app-command" "show-sidebar" to "main", then "main" forward
    void open_app_menu(std::optional<MenuAnchor> anchor) override;
    SignInWindows& sign_in_windows() override { return *sign_in_; }

    // Creates the tray icon; a failure is logged as "[tray] unavailable: …" and start-up goes on.
    void create_tray(const AppContext& context, const std::string& icon_folder);
    // Registers the global shortcut; a failure is silent (the shortcut is simply not there).
    void register_shortcut();

    Tray* tray() const { return tray_.get(); }
    // Made the first time the menu opens.
    PopupMenu* app_menu() const { return app_menu_.get(); }
    bool has_shortcut() const { return shortcut_ != nullptr; }

private:
    void build_options_window(const std::optional<std::string>& section);

    WebShell& shell_;
    UiQueue& ui_;
    Hooks hooks_;
    std::unique_ptr<SignInWindows> sign_in_;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<PopupMenu> app_menu_;
    std::unique_ptr<GlobalShortcut> shortcut_;
};

}  // namespace velmora
