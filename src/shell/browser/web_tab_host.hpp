#pragma once
// TabHost over the GTK/WebKit shell. Callable from any thread: calls made off the UI thread
// are posted to it, in order.
#include <mutex>
#include <set>
#include <string>

#include "platform/async/ui_queue.hpp"
#include "platform/web/web_shell.hpp"
#include "shell/browser/tab_host.hpp"

namespace velmora {

class WebTabHost final : public TabHost {
public:
    // The web views that exist when it is built are the ones it serves: the tab views and the
    // side panel are made at start-up and live as long as the main window.
    WebTabHost(WebShell& shell, UiQueue& ui);

    // The main window is gone and its web views with it: from now on it has no view.
    void forget_views();

    bool has_view(const std::string& label) const override;
    void load_url(const std::string& label, const std::string& url) override;
    void set_position(const std::string& label, double x, double y) override;
    void set_size(const std::string& label, double w, double h) override;
    void set_zoom(const std::string& label, double factor) override;
    void stop_loading(const std::string& label) override;
    void find_text(const std::string& label, const std::string& text, bool case_sensitive) override;
    void find_stop(const std::string& label) override;
    void capture_visible(const std::string& label, TabCaptureDone done) override;

private:
    template <class F>
    void on_ui(const std::string& label, F fn);

    WebShell& shell_;
    UiQueue& ui_;
    mutable std::mutex mutex_;
    std::set<std::string> labels_;
};

}  // namespace velmora
