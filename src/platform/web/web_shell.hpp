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
#include <cstdint>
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
    std::string world;  // the script world of the caller: empty for the page's own world
    std::string cmd;
    Json args;
};

// What happens in a web view, reported on the GTK thread.
struct ViewEvent {
    enum class Kind {
        load_started,    // a main-frame load began (url: where to)
        load_committed,  // the new page's address is known
        load_finished,   // the main frame finished loading
        load_failed,     // the main-frame load failed (error_domain, error_code, error_text)
        url_changed,     // the address changed without a load (history.pushState, fragments)
        title_changed,
        crashed,         // the web process ended
        closed,          // the view's window is gone, and the page with it
        // The page asked for a new window (a target="_blank" link, window.open) to `url`, which
        // the navigation filter let pass. The shell opens no window of its own: the owner
        // decides where the address goes, and the page gets no handle on it. (A view whose owner
        // names a view to open the window in reports nothing: see ViewSpec::open_window.)
        new_window,
        // The page asked to close its window: window.close() in a window a script opened.
        close_requested,
    };
    Kind kind;
    std::string label;
    std::string url;
    std::string title;
    std::string error_domain;  // the GLib error domain's name, e.g. "g-io-error-quark"
    int error_code = 0;
    std::string error_text;
    // load_failed: the address the load was for, before any redirect (`url` is where it failed).
    std::string request_url;
};

// A download started by a web view (or by a response the engine cannot show).
struct DownloadHandler {
    // The download began; `id` is unique for this run.
    std::function<void(uint64_t id, const std::string& label, const std::string& url)> started;
    // Where to save it, given the name the server suggested; an empty answer cancels it.
    std::function<std::string(uint64_t id, const std::string& suggested_name)> destination;
    std::function<void(uint64_t id, uint64_t received, uint64_t total)> progress;
    std::function<void(uint64_t id, const std::string& path)> finished;
    std::function<void(uint64_t id, const std::string& error)> failed;
};

// Scripts of an isolated script world: they share the page's DOM but not its JavaScript
// globals, so the page cannot see or call them.
struct IsolatedWorld {
    std::string name;
    std::vector<std::string> scripts;  // main frame, document start, every load
    bool page_api = true;              // the page API (and its message handler) lives in this world
};
// Answers a page call once, on the GTK thread: the JSON result, or a message that rejects the
// page's promise.
using PageReply = std::function<void(Result<Json>)>;
using PageCallHandler = std::function<void(PageCall, PageReply)>;

// A page's request for the microphone or the camera.
struct UserMediaAsk {
    std::string label;  // the asking web view
    std::string url;    // its current address, as the program knows it
    bool audio = false;
    bool video = false;
};

// A right click in a web view: what was under the pointer.
struct ContextMenuAsk {
    std::string label;      // the web view
    std::string url;        // its current address, as the program knows it
    std::string selection;  // the text selected in the page's main frame, when the click was on it
    bool on_selection = false;
    bool on_link = false;
    bool on_image = false;
    bool on_media = false;
    bool on_editable = false;
};

// An item the owner adds to a web view's context menu; `run` is called on the GTK thread when
// the user chooses it.
struct ContextMenuEntry {
    std::string title;
    std::function<void()> run;
};

// A key pressed in a window, named as a page's KeyboardEvent.key names it ("t", "T", "+", "0",
// "F5", "ArrowLeft").
struct KeyPress {
    std::string key;
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
};

struct ViewSpec {
    std::string label;
    std::string url;
    // Run in the main frame before the page's own scripts, on every load, after the page API.
    std::vector<std::string> init_scripts;
    // Asked before every navigation of the main frame and before opening a new window; false
    // cancels it. Empty: everything may load.
    std::function<bool(const std::string& url)> navigation_filter;
    // The page API in the page's own world. Off for web views whose pages are not trusted and
    // reach the program only from an isolated world.
    bool page_api_in_page_world = true;
    std::vector<IsolatedWorld> isolated_worlds;
    std::function<void(const ViewEvent&)> on_event;
    // False: a failed load shows nothing of the engine's own; the owner of on_event shows its
    // error page.
    bool engine_error_pages = true;
    // Set: the view gets media streams and Web Audio, and a request for the microphone or the
    // camera is granted when this answers true. Empty, or any other request: the engine's
    // refusal.
    std::function<bool(const UserMediaAsk&)> user_media;
    // Asked when the page opens a window (window.open, a link with a target) to an address the
    // navigation filter lets pass (about:blank for none): the label of a child web view of the
    // same window that takes the new page. That view is made again, related to this one, so
    // that window.open answers the new window and the new page has this one as its opener
    // (unless the page asked for none, as a "noopener" link does). Nothing, or no hook: no view
    // is made and on_event gets new_window instead.
    std::function<std::optional<std::string>(const std::string& url)> open_window;
    // The owner's items for the view's context menu, after the engine's own; none: the engine's
    // menu as it is.
    std::function<std::vector<ContextMenuEntry>(const ContextMenuAsk&)> context_menu;
};

struct WindowSpec {
    std::string label;
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool visible = true;  // false: built and loading, but not shown
    ViewSpec view;        // its label is the window's label
    // Called once when the window is gone (closed by the user or by the program), after its
    // label is free again.
    std::function<void()> on_destroyed;
    // Asked for every key pressed in the window before the web view with the focus gets it;
    // true takes the key, and no page sees it.
    std::function<bool(const KeyPress&)> on_key;
};

class WebShell {
public:
    WebShell();
    ~WebShell();
    WebShell(const WebShell&) = delete;
    WebShell& operator=(const WebShell&) = delete;

    Result<void> create_window(const WindowSpec& spec);
    Result<void> add_child_view(const std::string& window_label, const ViewSpec& spec, Rect rect);

    bool has_view(const std::string& label) const;
    bool has_window(const std::string& label) const;
    std::vector<std::string> labels() const;
    std::optional<std::string> current_url(const std::string& label) const;
    // The label of the window that holds the web view.
    std::optional<std::string> window_of(const std::string& label) const;
    std::optional<Rect> rect(const std::string& label) const;

    void set_rect(const std::string& label, Rect rect);
    void set_zoom(const std::string& label, double factor);
    void load_url(const std::string& label, const std::string& url);
    // Runs a script in the page (fire and forget); `world` empty for the page's own world.
    void evaluate(const std::string& label, const std::string& script, const std::string& world = {});
    // Delivers an event to the page API of a web view in the given world, when the page there
    // follows it (its page API tells which events it follows).
    void emit_in_world(const std::string& label, const std::string& world, const std::string& event,
                       const Json& payload);
    // The same with the payload already written as JSON text, handed to the engine without a copy.
    void emit_text_in_world(const std::string& label, const std::string& world, const std::string& event,
                            std::string payload_text);
    // What the page in the view's world reads of an event, as its page API said when it began to
    // follow it: null when it reads all of it, nullopt when it does not follow the event.
    std::optional<Json> event_filter(const std::string& label, const std::string& event,
                                     const std::string& world = {}) const;

    void stop_loading(const std::string& label);
    void reload(const std::string& label);
    void go_back(const std::string& label);
    void go_forward(const std::string& label);
    bool can_go_back(const std::string& label) const;
    bool can_go_forward(const std::string& label) const;
    std::string title(const std::string& label) const;
    double zoom(const std::string& label) const;
    // Highlights matches of the text in the page; `done` gets the number of matches.
    void find_text(const std::string& label, const std::string& text, bool case_sensitive,
                   std::function<void(unsigned matches)> done);
    void find_stop(const std::string& label);

    void set_download_handler(DownloadHandler handler) { downloads_ = std::move(handler); }
    // Delivers an event to the listeners of one web view's page API.
    void emit(const std::string& label, const std::string& event, const Json& payload);
    // Unminimizes, shows and focuses a window; nothing when it does not exist.
    void present_window(const std::string& label);
    // Shows a window and gives it the focus, leaving it minimized when it is.
    void focus_window(const std::string& label);
    // Unminimizes and shows a window without giving it the focus, so it does not take the keys
    // from what the person is typing into; nothing when it does not exist.
    void show_window_unfocused(const std::string& label);
    void close_window(const std::string& label);
    // Gives a web view the keyboard focus within its window.
    void focus_view(const std::string& label);
    // The label of the web view that has the keyboard focus in a window, if any has.
    std::optional<std::string> focused_view(const std::string& window_label) const;
    // The owner's items of the last context menu shown in a web view (for the test hook, which
    // cannot click a menu).
    std::vector<ContextMenuEntry> last_context_menu(const std::string& label) const;

    WebKitWebView* web_view(const std::string& label) const;
    GtkWidget* window_widget(const std::string& label) const;
    // Runs `fn` once after the next frame of the web view's window has been painted, or in an
    // idle callback when the view has no frame clock (not on screen). A window that goes before
    // its next frame takes `fn` with it unrun.
    void after_next_paint(const std::string& label, std::function<void()> fn);

    void set_page_call_handler(PageCallHandler handler) { page_calls_ = std::move(handler); }
    // Called once when the last window has closed.
    void set_last_window_closed(std::function<void()> fn) { last_window_closed_ = std::move(fn); }

    struct View;
    struct Window;

private:
    // `related`: the view the new one shares its web process and its page group with.
    Result<View*> make_view(const ViewSpec& spec, Window* host, WebKitWebView* related = nullptr);
    // Makes the child view `label` again, related to `opener`, in the same place; its widget, or
    // null when there is no such child view.
    GtkWidget* remake_related(const std::string& label, View* opener);
    void forget_window(Window* w);

    std::map<std::string, std::unique_ptr<Window>> windows_;
    std::map<std::string, View*> views_;
    PageCallHandler page_calls_;
    // Made at start and written only into the page API script, where it lives in a closure: a
    // call that does not carry it did not come through the page API and is dropped.
    const std::string invocation_key_;
    DownloadHandler downloads_;
    uint64_t next_download_ = 1;
    std::function<void()> last_window_closed_;

    friend struct ShellCallbacks;
};

}  // namespace velmora
