// GTK-thread time of one navigation in a tab: eight tabs open, 1000 entries in the history, the
// store saved by its writer to a real file. One navigation is the engine's five reports (load
// started, committed, an empty title, the page's title, load finished) applied by the page-load
// rules, then the events they send delivered on the UI thread (each payload serialised for the
// web view, as the web shell does before handing it to the engine) and one UI frame's
// "tabs-state". Only the web views themselves are left out.
// Five rounds of 200 navigations; prints one line with the median navigation of all of them
// (goal <= 0.3 ms) and a table row with the rounds' medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <glib.h>

#include <boost/asio/io_context.hpp>

#include "platform/async/ui_queue.hpp"
#include "platform/desktop/opener.hpp"
#include "platform/web/view_host.hpp"
#include "shell/browser/browser.hpp"
#include "shell/browser/bus_browser_events.hpp"
#include "shell/browser/history.hpp"
#include "shell/browser/tab_host.hpp"
#include "shell/events/event_bus.hpp"
#include "shell/store/store_file.hpp"
#include "bench_support.hpp"

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kNavigations = 200;
constexpr int kRounds = 5;

class BenchTabHost : public TabHost {
public:
    bool has_view(const std::string&) const override { return true; }
    void load_url(const std::string&, const std::string&) override {}
    void set_position(const std::string&, double, double) override {}
    void set_size(const std::string&, double, double) override {}
    void set_zoom(const std::string&, double) override {}
    void stop_loading(const std::string&) override {}
    void find_text(const std::string&, const std::string&, bool) override {}
    void find_stop(const std::string&) override {}
};

class NoOpener : public Opener {
public:
    Result<void> open_uri(std::string_view) override { return {}; }
    Result<void> open_path(const std::filesystem::path&) override { return {}; }
    Result<void> show_in_folder(const std::filesystem::path&) override { return {}; }
};

// The trusted views, each showing a page of the program; an event costs its serialisation.
class BenchViews : public ViewHost {
public:
    std::vector<std::string> labels() const override { return {"main", "sidebar"}; }
    std::optional<std::string> window_label(std::string_view) const override { return "main"; }
    std::optional<std::string> current_url(std::string_view) const override { return "ql://localhost/shell.html"; }
    bool emit(std::string_view, std::string_view event, const Json& payload) override {
        script_bytes += dump_json(Json(std::string(event))).size() + dump_json(payload).size();
        return true;
    }
    bool emit_text(std::string_view, std::string_view event, std::string payload_text) override {
        script_bytes += dump_json(Json(std::string(event))).size() + payload_text.size();
        return true;
    }
    bool evaluate(std::string_view, std::string_view) override { return true; }
    bool evaluate_in_world(std::string_view, std::string_view, std::string_view) override { return true; }
    std::optional<ViewRect> bounds(std::string_view) const override { return std::nullopt; }
    bool set_bounds(std::string_view, const ViewRect&) override { return true; }
    bool set_window_theme(std::string_view, WindowTheme) override { return true; }
    size_t script_bytes = 0;
};

}  // namespace

int main() {
    const auto folder = bench::make_bench_folder();
    if (!folder) return 1;
    const fs::path dir = *folder;

    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
        asio::io_context io;
        UiQueue ui(context);
        BenchViews views;
        EventBus bus(ui, views);
        bus_subscribe(bus, "main");
        auto opened = open_store(io.get_executor(), StoreOpenOptions{dir, std::nullopt, nullptr});
        Store& store = *opened.store;
        Json history = Json::array();
        for (int i = 0; i < 1000; ++i)
            history.push_back(Json{{"url", "https://site" + std::to_string(i) + ".example/page"},
                                   {"title", "A page of site " + std::to_string(i)},
                                   {"visits", 1 + i % 5},
                                   {"ts", 1700000000000 + i}});
        store.store_set_key(kHistoryKey, history);

        BenchTabHost host;
        BusBrowserEvents events(bus);
        NoOpener opener;
        Browser browser(host, store, events, opener, io.get_executor(), dir / "downloads");
#ifndef VELMORA_BENCH_NO_FRAMES
        std::vector<std::function<void()>> frames;
        browser.tabs.set_frame_scheduler([&frames](std::function<void()> fn) { frames.push_back(std::move(fn)); });
#endif
        for (int i = 0; i < kTabSlots; ++i) browser.tabs.create_tab("https://tab" + std::to_string(i) + ".example/", i == 0);
        bench::run_ui(context);

        auto report = [&](int slot, ViewEvent::Kind kind, std::string url, std::string title = {}) {
            ViewEvent e;
            e.kind = kind;
            e.label = tab_label(slot);
            e.url = std::move(url);
            e.title = std::move(title);
            browser.loads.on_tab_view_event(slot, e);
        };
        std::vector<double> per_navigation, round_medians;
        for (int n = 0; n < kRounds * kNavigations; ++n) {
            const int slot = n % kTabSlots;
            // Half of them go back to pages the history holds, half to new ones.
            const std::string url = n % 2 ? "https://site" + std::to_string(n * 7 % 1000) + ".example/page"
                                          : "https://new" + std::to_string(n) + ".example/";
            const auto t0 = Clock::now();
            report(slot, ViewEvent::Kind::load_started, url);
            report(slot, ViewEvent::Kind::load_committed, url);
            report(slot, ViewEvent::Kind::title_changed, url, "");
            report(slot, ViewEvent::Kind::title_changed, url, "Title of " + url);
            report(slot, ViewEvent::Kind::load_finished, url);
#ifndef VELMORA_BENCH_NO_FRAMES
            for (auto& frame : std::exchange(frames, {})) frame();
#endif
            bench::run_ui(context);
            per_navigation.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (per_navigation.size() % kNavigations == 0)
                round_medians.push_back(bench::spread_of({per_navigation.end() - kNavigations, per_navigation.end()}).median);
        }
        const bench::Spread all = bench::spread_of(per_navigation);
        std::printf("navigation %.3f ms of GTK-thread time per navigation (median of %zu; slowest %.3f ms; "
                    "1000 history entries, eight tabs; goal <= 0.3 ms)\n",
                    all.median, per_navigation.size(), all.max);
        bench::print_row("navigation: GTK-thread ms per navigation (median of a round of 200)", round_medians,
                         "<= 0.3");
        opened.writer->stop();
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
