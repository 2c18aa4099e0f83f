#pragma once
// The theme step: the windows follow the stored "theme" setting and the pages hear of it
// through "app-theme". Runs whenever a write to "local" changes "settings", and when the shell
// page reports ready.
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/view_host.hpp"
#include "util/json.hpp"

namespace velmora {

struct AppState;

// "theme" when the settings are an object and it is a text (the empty text too), else "system".
std::string theme_text(const std::optional<Json>& settings);
// Dark for "dark", light for "light", the desktop's choice for anything else.
WindowTheme window_theme_for(std::string_view theme);

// Reads the stored settings, sets the theme of the windows "main", "sidebar" and "options" where
// they exist, then emits "app-theme" with the theme text. Callable from any thread: the window
// work is posted to the UI thread, ahead of the event.
void apply_theme(AppState& state);

}  // namespace velmora
