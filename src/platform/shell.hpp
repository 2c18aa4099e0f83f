#pragma once
// The webview shell on GTK 3 and WebKitGTK: top-level windows, each with a web view of its own,
// and child web views placed at logical positions inside a window. Web views are known by
// label. Every page gets the global page API (scripts/page-api.js); its calls arrive at the
// page-call handler together with the calling web view's label and its current address as the
// program knows it (never a value the page sent).
//
// GTK thread only. Other threads go through UiQueue.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace velmora {

struct Rect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

struct PageCall {
    std::string label;  // the web view the call came from
    std::string url;    // that web view's current address
    std::string cmd;
    Json args;
};
// Answers a page call once, on the GTK thread: the JSON result, or a message that rejects the
// page's promise.
using PageReply = std::function<void(Result<Json>)>;
using PageCallHandler = std::function<void(PageCall, PageReply)>;

struct ViewSpec {
    std::string label;
    std::string url;
    // Run in the main frame before the page's own scripts, on every load, after the page API.
    std::vector<std::string> init_scripts;
    // Asked before every navigation of the main frame and before opening a new window; false
    // cancels it. Empty: everything may load.
    std::function<bool(const std::string& url)> navigation_filter;
};

struct WindowSpec {
    std::string label;
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    ViewSpec view;  // its label is the window's label
};

class Shell {
public:
    Shell();
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    Result<void> create_window(const WindowSpec& spec);
    Result<void> add_child_view(const std::string& window_label, const ViewSpec& spec, Rect rect);

    bool has_view(const std::string& label) const;
    bool has_window(const std::string& label) const;
    std::vector<std::string> labels() const;
    std::optional<std::string> current_url(const std::string& label) const;
    std::optional<Rect> rect(const std::string& label) const;

    void set_rect(const std::string& label, Rect rect);
    void set_zoom(const std::string& label, double factor);
    void load_url(const std::string& label, const std::string& url);
    // Runs a script in the page (fire and forget).
    void evaluate(const std::string& label, const std::string& script);
    // Delivers an event to the listeners of one web view's page API.
    void emit(const std::string& label, const std::string& event, const Json& payload);
    // Unminimizes, shows and focuses a window; nothing when it does not exist.
    void present_window(const std::string& label);
    void close_window(const std::string& label);

    WebKitWebView* web_view(const std::string& label) const;
    GtkWidget* window_widget(const std::string& label) const;

    void set_page_call_handler(PageCallHandler handler) { page_calls_ = std::move(handler); }
    // Called once when the last window has closed.
    void set_last_window_closed(std::function<void()> fn) { last_window_closed_ = std::move(fn); }

    struct View;
    struct Window;

private:
    Result<View*> make_view(const ViewSpec& spec, Window* host);
    void forget_window(Window* w);

    std::map<std::string, std::unique_ptr<Window>> windows_;
    std::map<std::string, View*> views_;
    PageCallHandler page_calls_;
    std::function<void()> last_window_closed_;

    friend struct ShellCallbacks;
};

}  // namespace velmora
