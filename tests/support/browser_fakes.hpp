#pragma once
// The built-in browser without a toolkit: tab web views that record what they are asked, the
// pages' events as a list, and a desktop that records what it is handed. A fixture puts them
// together with a real in-memory store.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/desktop/opener.hpp"
#include "shell/browser/browser.hpp"
#include "shell/browser/browser_events.hpp"
#include "shell/browser/tab_host.hpp"
#include "shell/store/store.hpp"

namespace velmora::testing {

class FakeTabHost : public TabHost {
public:
    struct Place {
        double x = 0, y = 0, w = 900, h = 700;
    };
    FakeTabHost() {
        for (int i = 0; i < 8; ++i) views.insert("tab-" + std::to_string(i));
        views.insert("sidebar");
    }

    bool has_view(const std::string& label) const override {
        std::lock_guard lock(mutex);
        return views.count(label) != 0;
    }
    void load_url(const std::string& label, const std::string& url) override {
        std::lock_guard lock(mutex);
        loads.emplace_back(label, url);
    }
    void set_position(const std::string& label, double x, double y) override {
        std::lock_guard lock(mutex);
        places[label].x = x;
        places[label].y = y;
    }
    void set_size(const std::string& label, double w, double h) override {
        std::lock_guard lock(mutex);
        places[label].w = w;
        places[label].h = h;
    }
    void set_zoom(const std::string& label, double factor) override {
        std::lock_guard lock(mutex);
        zooms[label] = factor;
    }
    void stop_loading(const std::string& label) override { note("stop " + label); }
    void find_text(const std::string& label, const std::string& text, bool case_sensitive) override {
        note("find " + label + " " + text + (case_sensitive ? " (case)" : ""));
    }
    void find_stop(const std::string& label) override { note("find-stop " + label); }
    // Answers `picture` for every view it has; a label it lacks gets the host's own answer.
    void capture_visible(const std::string& label, TabCaptureDone done) override {
        std::optional<TabCapture> answer;
        {
            std::lock_guard lock(mutex);
            if (views.count(label) && picture) answer = *picture;
            captures.push_back(label);
        }
        if (answer) return done(std::move(*answer));
        TabHost::capture_visible(label, std::move(done));
    }

    std::optional<std::string> last_load(const std::string& label) const {
        std::lock_guard lock(mutex);
        for (auto it = loads.rbegin(); it != loads.rend(); ++it)
            if (it->first == label) return it->second;
        return std::nullopt;
    }
    Place place(const std::string& label) {
        std::lock_guard lock(mutex);
        return places[label];
    }
    void note(std::string what) {
        std::lock_guard lock(mutex);
        actions.push_back(std::move(what));
    }

    mutable std::mutex mutex;
    std::set<std::string> views;
    std::vector<std::pair<std::string, std::string>> loads;
    std::map<std::string, Place> places;
    std::map<std::string, double> zooms;
    std::vector<std::string> actions;
    std::optional<TabCapture> picture;
    std::vector<std::string> captures;
};

struct RecordedEvent {
    std::string kind;  // "shell", "pages" or "download"
    std::string event;
    Json payload;
};

class RecordingEvents : public BrowserEvents {
public:
    void publish_to_shell(const std::string& event, Json payload) override { add({"shell", event, std::move(payload)}); }
    void emit_to_pages(const std::string& event, Json payload) override { add({"pages", event, std::move(payload)}); }
    void emit_download_event(Json payload) override { add({"download", "download-event", std::move(payload)}); }

    std::vector<RecordedEvent> named(const std::string& event) const {
        std::lock_guard lock(mutex_);
        std::vector<RecordedEvent> out;
        for (const auto& e : events_)
            if (e.event == event) out.push_back(e);
        return out;
    }
    std::optional<Json> last(const std::string& event) const {
        auto all = named(event);
        if (all.empty()) return std::nullopt;
        return all.back().payload;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    void add(RecordedEvent e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

class FakeOpener : public Opener {
public:
    Result<void> open_uri(std::string_view uri) override { return record("uri " + std::string(uri)); }
    Result<void> open_path(const std::filesystem::path& path) override { return record("open " + path.string()); }
    Result<void> show_in_folder(const std::filesystem::path& path) override { return record("show " + path.string()); }

    std::vector<std::string> calls;
    std::optional<std::string> failure;  // when set, every call fails with it

private:
    Result<void> record(std::string call) {
        calls.push_back(std::move(call));
        if (failure) return fail(*failure);
        return {};
    }
};

// A temporary folder that goes with the test.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        static int counter = 0;
        path = std::filesystem::temp_directory_path() /
               ("velmora-browser-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

struct BrowserFixture : ::testing::Test {
    boost::asio::io_context io;
    Store store{io.get_executor(), StoreArea{}, StoreArea{}};
    FakeTabHost host;
    RecordingEvents events;
    FakeOpener opener;
    TempFolder downloads_folder;
    Browser browser{host, store, events, opener, io.get_executor(), downloads_folder.path};

    TabStrip& tabs() { return browser.tabs; }
    // The ids of the tabs in order, and which is active.
    std::vector<uint64_t> ids() {
        std::vector<uint64_t> out;
        for (const auto& t : tabs().snapshot().tabs) out.push_back(t.id);
        return out;
    }
    std::optional<uint64_t> active() { return tabs().snapshot().active; }
    const TabRecord record(uint64_t id) {
        for (const auto& t : tabs().snapshot().tabs)
            if (t.id == id) return t;
        ADD_FAILURE() << "no tab " << id;
        return {};
    }
    uint64_t open(const std::string& url, bool activate = true) {
        auto r = tabs().create_tab(url, activate);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        return r && r->is_object() ? (*r)["id"].get<uint64_t>() : 0;
    }
};

}  // namespace velmora::testing
