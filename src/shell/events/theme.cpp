#include "shell/events/theme.hpp"

#include "shell/app_state.hpp"
#include "shell/store/store.hpp"

namespace velmora {

std::string theme_text(const std::optional<Json>& settings) {
    if (settings) {
        if (auto theme = json_string_member(*settings, "theme")) return *theme;
    }
    return "system";
}

WindowTheme window_theme_for(std::string_view theme) {
    if (theme == "dark") return WindowTheme::Dark;
    if (theme == "light") return WindowTheme::Light;
    return WindowTheme::FollowDesktop;
}

void apply_theme(AppState& state) {
    std::string text = theme_text(state.store ? state.store->store_read("settings") : std::nullopt);
    const WindowTheme theme = window_theme_for(text);
    state.ui.post([&views = state.views, theme] {
        for (auto label : {"main", "sidebar", "options"}) views.set_window_theme(label, theme);
    });
    emit_json(state.bus, "app-theme", Json(std::move(text)));
}

}  // namespace velmora
