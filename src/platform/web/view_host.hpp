#pragma once
// The program's handle on its windows and web views, by label. The GTK/WebKit shell implements
// it; the event bus, the command layer and the tab strip speak only labels and JSON through it,
// so all of them run headless against a fake in the tests.
//
// Every method touches the toolkit: call it on the UI thread only (post through UiQueue from
// anywhere else). A label that names no view is not an error: queries answer nullopt, actions
// answer false.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora {

// A rectangle in logical pixels, relative to the window that holds the view.
struct ViewRect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
};

enum class WindowTheme { FollowDesktop, Light, Dark };

class ViewHost {
public:
    virtual ~ViewHost() = default;

    // The labels of the web views that exist now.
    virtual std::vector<std::string> labels() const = 0;

    // The label of the window that holds the web view.
    virtual std::optional<std::string> window_label(std::string_view view) const = 0;

    // The address the web view shows, as the engine reports it to the program. This is what
    // access decisions rest on, so it must never come from anything the page itself sends.
    virtual std::optional<std::string> current_url(std::string_view view) const = 0;

    // Delivers one page event to the listeners of one web view; a page that follows no such
    // event is sent nothing. False when there is no view.
    virtual bool emit(std::string_view view, std::string_view event, const Json& payload) = 0;
    // The same with the payload already written as JSON text.
    virtual bool emit_text(std::string_view view, std::string_view event, std::string payload_text) {
        auto payload = parse_json(payload_text);
        return payload && emit(view, event, *payload);
    }
    // What the view's page reads of an event, as it said when it began to follow it: null when it
    // reads all of it (or did not say), nullopt when it follows no such event.
    virtual std::optional<Json> event_filter(std::string_view view, std::string_view event) const {
        (void)view, (void)event;
        return Json();
    }

    // Starts evaluating a script in the web view's main frame without waiting for it.
    virtual bool evaluate(std::string_view view, std::string_view script) = 0;
    // The same in a named isolated script world of the web view (the tab views' content world).
    virtual bool evaluate_in_world(std::string_view view, std::string_view world, std::string_view script) = 0;

    virtual std::optional<ViewRect> bounds(std::string_view view) const = 0;
    virtual bool set_bounds(std::string_view view, const ViewRect& rect) = 0;

    // Sets the theme of the window with that label. False when there is no such window.
    virtual bool set_window_theme(std::string_view window, WindowTheme theme) = 0;
};

// No windows at all, for programs that run without a display (the probes and benchmarks): every
// query answers nothing and every action false.
class NoViews final : public ViewHost {
public:
    std::vector<std::string> labels() const override { return {}; }
    std::optional<std::string> window_label(std::string_view) const override { return std::nullopt; }
    std::optional<std::string> current_url(std::string_view) const override { return std::nullopt; }
    bool emit(std::string_view, std::string_view, const Json&) override { return false; }
    bool evaluate(std::string_view, std::string_view) override { return false; }
    bool evaluate_in_world(std::string_view, std::string_view, std::string_view) override { return false; }
    std::optional<ViewRect> bounds(std::string_view) const override { return std::nullopt; }
    bool set_bounds(std::string_view, const ViewRect&) override { return false; }
    bool set_window_theme(std::string_view, WindowTheme) override { return false; }
};

}  // namespace velmora
