#include "shell/browser/web_tab_host.hpp"

#include <cmath>
#include <memory>
#include <vector>

#include "platform/web/view_capture.hpp"

namespace velmora {

namespace {

std::set<std::string> labels_of(const WebShell& shell) {
    const std::vector<std::string> all = shell.labels();
    return {all.begin(), all.end()};
}

int px(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

WebTabHost::WebTabHost(WebShell& shell, UiQueue& ui) : shell_(shell), ui_(ui), labels_(labels_of(shell)) {}

template <class F>
void WebTabHost::on_ui(const std::string& label, F fn) {
    if (!has_view(label)) return;
    if (ui_.on_ui_thread()) {
        // The shell itself drops a label whose window has gone meanwhile.
        if (shell_.has_view(label)) fn(shell_);
        return;
    }
    ui_.post([this, label, fn = std::move(fn)]() mutable {
        if (shell_.has_view(label)) fn(shell_);
    });
}

bool WebTabHost::has_view(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return labels_.count(label) != 0;
}

void WebTabHost::forget_views() {
    std::lock_guard lock(mutex_);
    labels_.clear();
}

void WebTabHost::load_url(const std::string& label, const std::string& url) {
    on_ui(label, [label, url](WebShell& s) { s.load_url(label, url); });
}

void WebTabHost::set_position(const std::string& label, double x, double y) {
    on_ui(label, [label, x, y](WebShell& s) {
        Rect r = s.rect(label).value_or(Rect{});
        r.x = px(x);
        r.y = px(y);
        s.set_rect(label, r);
    });
}

void WebTabHost::set_size(const std::string& label, double w, double h) {
    on_ui(label, [label, w, h](WebShell& s) {
        Rect r = s.rect(label).value_or(Rect{});
        r.w = px(w);
        r.h = px(h);
        s.set_rect(label, r);
    });
}

void WebTabHost::set_zoom(const std::string& label, double factor) {
    on_ui(label, [label, factor](WebShell& s) { s.set_zoom(label, factor); });
}

void WebTabHost::stop_loading(const std::string& label) {
    on_ui(label, [label](WebShell& s) { s.stop_loading(label); });
}

void WebTabHost::find_text(const std::string& label, const std::string& text, bool case_sensitive) {
    on_ui(label, [label, text, case_sensitive](WebShell& s) { s.find_text(label, text, case_sensitive, nullptr); });
}

void WebTabHost::find_stop(const std::string& label) {
    on_ui(label, [label](WebShell& s) { s.find_stop(label); });
}

void WebTabHost::capture_visible(const std::string& label, TabCaptureDone done) {
    if (!has_view(label)) return done(fail("the active tab is not available"));
    // Shared, so that a view gone before the post runs still answers.
    auto reply = std::make_shared<TabCaptureDone>(std::move(done));
    auto start = [label, reply](WebShell& s) {
        capture_view(s, label, [reply](Result<ViewCapture> r) {
            if (!r) return (*reply)(fail(r.error()));
            (*reply)(TabCapture{std::move(r->data_url), r->view_width, r->view_height});
        });
    };
    if (ui_.on_ui_thread()) {
        if (!shell_.has_view(label)) return (*reply)(fail("the active tab is not available"));
        return start(shell_);
    }
    ui_.post([this, label, reply, start]() mutable {
        if (!shell_.has_view(label)) return (*reply)(fail("the active tab is not available"));
        start(shell_);
    });
}

}  // namespace velmora
