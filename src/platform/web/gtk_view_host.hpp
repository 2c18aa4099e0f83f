#pragma once
// ViewHost over the GTK/WebKit shell. GTK thread only, like the shell itself.
#include "platform/web/view_host.hpp"
#include "platform/web/web_shell.hpp"

namespace velmora {

class GtkViewHost final : public ViewHost {
public:
    explicit GtkViewHost(WebShell& shell) : shell_(shell) {}

    std::vector<std::string> labels() const override;
    std::optional<std::string> window_label(std::string_view view) const override;
    std::optional<std::string> current_url(std::string_view view) const override;
    bool emit(std::string_view view, std::string_view event, const Json& payload) override;
    bool emit_text(std::string_view view, std::string_view event, std::string payload_text) override;
    std::optional<Json> event_filter(std::string_view view, std::string_view event) const override;
    bool evaluate(std::string_view view, std::string_view script) override;
    bool evaluate_in_world(std::string_view view, std::string_view world, std::string_view script) override;
    std::optional<ViewRect> bounds(std::string_view view) const override;
    bool set_bounds(std::string_view view, const ViewRect& rect) override;
    bool set_window_theme(std::string_view window, WindowTheme theme) override;

private:
    WebShell& shell_;
};

}  // namespace velmora
