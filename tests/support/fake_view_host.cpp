#include "support/fake_view_host.hpp"

#include <string>

namespace velmora::testing {

void FakeViewHost::add_standard_views() {
    add_view("main", "main", kShellUrl);
    add_view("sidebar", "main", kSidePanelUrl);
    for (int i = 0; i < 8; ++i) add_view("tab-" + std::to_string(i), "main", "about:blank");
    add_view("options", "options", kOptionsUrl);
}

void FakeViewHost::add_view(const std::string& label, const std::string& window, const std::string& url) {
    std::lock_guard lock(mutex_);
    views_[label] = View{window, url, {}};
}

void FakeViewHost::set_url(const std::string& label, const std::string& url) {
    std::lock_guard lock(mutex_);
    if (auto it = views_.find(label); it != views_.end()) it->second.url = url;
}

void FakeViewHost::remove_view(const std::string& label) {
    std::lock_guard lock(mutex_);
    views_.erase(label);
}

std::vector<EmittedEvent> FakeViewHost::emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
}

std::vector<EmittedEvent> FakeViewHost::emitted_to(const std::string& view) const {
    std::lock_guard lock(mutex_);
    std::vector<EmittedEvent> out;
    for (const auto& e : emitted_)
        if (e.view == view) out.push_back(e);
    return out;
}

std::vector<std::pair<std::string, std::string>> FakeViewHost::evaluated() const {
    std::lock_guard lock(mutex_);
    return evaluated_;
}

std::vector<FakeViewHost::WorldScript> FakeViewHost::evaluated_in_worlds() const {
    std::lock_guard lock(mutex_);
    return world_evaluated_;
}

std::vector<std::pair<std::string, WindowTheme>> FakeViewHost::window_themes() const {
    std::lock_guard lock(mutex_);
    return themes_;
}

void FakeViewHost::clear_records() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
    evaluated_.clear();
    world_evaluated_.clear();
    themes_.clear();
}

void FakeViewHost::note_thread() const {
    const auto expected = ui_thread_.load();
    if (expected != std::thread::id{} && expected != std::this_thread::get_id()) ++off_thread_calls_;
}

std::vector<std::string> FakeViewHost::labels() const {
    note_thread();
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, view] : views_) out.push_back(label);
    return out;
}

std::optional<std::string> FakeViewHost::window_label(std::string_view view) const {
    note_thread();
    std::lock_guard lock(mutex_);
    const auto it = views_.find(view);
    if (it == views_.end()) return std::nullopt;
    return it->second.window;
}

std::optional<std::string> FakeViewHost::current_url(std::string_view view) const {
    note_thread();
    std::lock_guard lock(mutex_);
    const auto it = views_.find(view);
    if (it == views_.end()) return std::nullopt;
    return it->second.url;
}

bool FakeViewHost::emit(std::string_view view, std::string_view event, const Json& payload) {
    note_thread();
    std::lock_guard lock(mutex_);
    if (views_.find(view) == views_.end()) return false;
    emitted_.push_back({std::string(view), std::string(event), payload});
    return true;
}

void FakeViewHost::set_event_filter(const std::string& label, const std::string& event, std::optional<Json> filter) {
    std::lock_guard lock(mutex_);
    filters_[{label, event}] = std::move(filter);
}

std::optional<Json> FakeViewHost::event_filter(std::string_view view, std::string_view event) const {
    std::lock_guard lock(mutex_);
    auto it = filters_.find({std::string(view), std::string(event)});
    return it == filters_.end() ? std::optional<Json>(Json()) : it->second;
}

bool FakeViewHost::evaluate(std::string_view view, std::string_view script) {
    note_thread();
    std::lock_guard lock(mutex_);
    if (views_.find(view) == views_.end()) return false;
    evaluated_.emplace_back(std::string(view), std::string(script));
    return true;
}

bool FakeViewHost::evaluate_in_world(std::string_view view, std::string_view world, std::string_view script) {
    note_thread();
    std::lock_guard lock(mutex_);
    if (views_.find(view) == views_.end()) return false;
    world_evaluated_.push_back({std::string(view), std::string(world), std::string(script)});
    return true;
}

std::optional<ViewRect> FakeViewHost::bounds(std::string_view view) const {
    note_thread();
    std::lock_guard lock(mutex_);
    const auto it = views_.find(view);
    if (it == views_.end()) return std::nullopt;
    return it->second.rect;
}

bool FakeViewHost::set_bounds(std::string_view view, const ViewRect& rect) {
    note_thread();
    std::lock_guard lock(mutex_);
    const auto it = views_.find(view);
    if (it == views_.end()) return false;
    it->second.rect = rect;
    return true;
}

bool FakeViewHost::set_window_theme(std::string_view window, WindowTheme theme) {
    note_thread();
    std::lock_guard lock(mutex_);
    for (const auto& [label, view] : views_) {
        if (view.window == window) {
            themes_.emplace_back(std::string(window), theme);
            return true;
        }
    }
    return false;
}

}  // namespace velmora::testing
