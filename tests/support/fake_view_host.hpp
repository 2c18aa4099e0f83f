#pragma once
// A ViewHost without a toolkit: views are entries in a table and every event, script and theme
// the program sends is recorded for the test to read. Thread-safe, and it counts calls made off
// the thread named as the UI thread, so a test can show that nothing touches views elsewhere.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/web/view_host.hpp"

namespace velmora::testing {

struct EmittedEvent {
    std::string view;
    std::string event;
    Json payload;
};

class FakeViewHost : public ViewHost {
public:
    // The views the setup step creates: "main" and "sidebar" with the shell and side-panel pages
    // and "tab-0".."tab-7" at about:blank in the window "main", "options" in its own window.
    static constexpr const char* kShellUrl = "ql://localhost/app/renderer/shell.html";
    static constexpr const char* kSidePanelUrl = "ql://localhost/app/sidepanel.html";
    static constexpr const char* kOptionsUrl = "ql://localhost/app/options.html";
    void add_standard_views();

    void add_view(const std::string& label, const std::string& window, const std::string& url);
    void set_url(const std::string& label, const std::string& url);
    void remove_view(const std::string& label);
    // What the view's page says it reads of an event (see ViewHost::event_filter); by default
    // every view follows every event in full.
    void set_event_filter(const std::string& label, const std::string& event, std::optional<Json> filter);

    std::vector<EmittedEvent> emitted() const;
    std::vector<EmittedEvent> emitted_to(const std::string& view) const;
    std::vector<std::pair<std::string, std::string>> evaluated() const;
    struct WorldScript {
        std::string view;
        std::string world;
        std::string script;
    };
    std::vector<WorldScript> evaluated_in_worlds() const;
    std::vector<std::pair<std::string, WindowTheme>> window_themes() const;
    void clear_records();

    void set_ui_thread(std::thread::id id) { ui_thread_ = id; }
    size_t off_thread_calls() const { return off_thread_calls_; }

    std::vector<std::string> labels() const override;
    std::optional<std::string> window_label(std::string_view view) const override;
    std::optional<std::string> current_url(std::string_view view) const override;
    bool emit(std::string_view view, std::string_view event, const Json& payload) override;
    std::optional<Json> event_filter(std::string_view view, std::string_view event) const override;
    bool evaluate(std::string_view view, std::string_view script) override;
    bool evaluate_in_world(std::string_view view, std::string_view world, std::string_view script) override;
    std::optional<ViewRect> bounds(std::string_view view) const override;
    bool set_bounds(std::string_view view, const ViewRect& rect) override;
    bool set_window_theme(std::string_view window, WindowTheme theme) override;

private:
    struct View {
        std::string window;
        std::string url;
        ViewRect rect;
    };
    void note_thread() const;

    mutable std::mutex mutex_;
    std::map<std::string, View, std::less<>> views_;
    std::vector<EmittedEvent> emitted_;
    std::map<std::pair<std::string, std::string>, std::optional<Json>> filters_;
    std::vector<std::pair<std::string, std::string>> evaluated_;
    std::vector<WorldScript> world_evaluated_;
    std::vector<std::pair<std::string, WindowTheme>> themes_;
    std::atomic<std::thread::id> ui_thread_{};
    mutable std::atomic<size_t> off_thread_calls_{0};
};

}  // namespace velmora::testing
