#include "platform/web/test_hook.hpp"

#include <algorithm>

#ifdef VELMORA_TEST_HOOK

#include <sys/stat.h>
#include <unistd.h>

#include <cairo.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/log.hpp"
#include "platform/web/web_shell.hpp"
#include "util/json.hpp"

namespace velmora {

namespace {

struct Hook {
    WebShell* shell;
    std::function<void()> quit;
};

struct Connection {
    Hook* hook;
    GSocketConnection* conn;
    GDataInputStream* in;
    ~Connection() {
        g_object_unref(in);
        g_object_unref(conn);
    }
};

void read_next(std::shared_ptr<Connection> c);

std::map<std::string, TestHookOp>& extra_ops() {
    static std::map<std::string, TestHookOp> ops;
    return ops;
}

// Where a request's answer goes: its connection, and the request's "seq", which the answer
// carries when the request had one, so that a client can tell the late answer of a request it
// gave up on from the answer it waits for.
struct Asker {
    std::shared_ptr<Connection> conn;
    Json seq;
};

void send_line(const Asker& asker, Json answer) {
    if (!asker.seq.is_null()) answer["seq"] = asker.seq;
    const std::string line = dump_json(answer) + "\n";
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(asker.conn->conn));
    g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
}

Json error_answer(const std::string& message) { return Json{{"ok", false}, {"error", message}}; }

// A script call answers once: with its result, or, when the request set "timeoutMs", with an
// error once that time passed (a call made while a tab was changing page was once seen never
// to be answered).
struct EvalCall {
    Asker asker;
    bool answered = false;
    guint timer = 0;

    void answer(Json a) {
        if (std::exchange(answered, true)) return;
        if (timer) g_source_remove(std::exchange(timer, 0));
        send_line(asker, std::move(a));
    }
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<EvalCall>> call(static_cast<std::shared_ptr<EvalCall>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        (*call)->answer(error_answer(error ? error->message : "script failed"));
        if (error) g_error_free(error);
        return;
    }
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    auto parsed = parse_json(text ? text : "null");
    g_free(text);
    g_object_unref(value);
    (*call)->answer(Json{{"ok", true}, {"value", parsed ? *parsed : Json(nullptr)}});
}

gboolean on_eval_late(gpointer data) {
    EvalCall& call = **static_cast<std::shared_ptr<EvalCall>*>(data);
    call.timer = 0;
    call.answer(error_answer("the page did not answer the script in time"));
    return G_SOURCE_REMOVE;
}

Json snapshot(WebShell& shell, const std::string& label, const std::string& path) {
    GtkWidget* window = shell.window_widget(label);
    if (!window) return error_answer("no window " + label);
    const int w = gtk_widget_get_allocated_width(window);
    const int h = gtk_widget_get_allocated_height(window);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(window, cr);
    cairo_destroy(cr);
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) return error_answer("could not write " + path);
    return Json{{"ok", true}, {"width", w}, {"height", h}};
}

std::map<std::string, AsyncTestHookOp>& async_ops() {
    static std::map<std::string, AsyncTestHookOp> ops;  // GTK thread only
    return ops;
}

void handle(const std::shared_ptr<Connection>& conn, const std::string& line) {
    auto request = parse_json(line);
    if (!request || !request->is_object()) return send_line(Asker{conn, nullptr}, error_answer("bad request"));
    const Asker c{conn, request->value("seq", Json())};
    const std::string op = request->value("op", "");
    WebShell& shell = *conn->hook->shell;
    const std::string label = request->value("label", "");
    if (op == "eval") {
        WebKitWebView* view = shell.web_view(label);
        if (!view) return send_line(c, error_answer("no web view " + label));
        // The result comes back as JSON text: the engine's own conversion of objects does not
        // keep the order of their members.
        const std::string script = "const __result = await (async () => {\n" + request->value("script", "") +
                                   "\n})();\nreturn JSON.stringify(__result === undefined ? null : __result);";
        const std::string world = request->value("world", "");
        auto call = std::make_shared<EvalCall>(EvalCall{c});
        if (const int limit = request->value("timeoutMs", 0); limit > 0)
            call->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(limit), on_eval_late,
                                             new std::shared_ptr<EvalCall>(call), [](gpointer data) {
                                                 delete static_cast<std::shared_ptr<EvalCall>*>(data);
                                             });
        webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr,
                                                       world.empty() ? nullptr : world.c_str(), nullptr, nullptr,
                                                       on_eval_done, new std::shared_ptr<EvalCall>(call));
        return;
    }
    if (op == "snapshot") return send_line(c, snapshot(shell, label, request->value("path", "")));
    if (op == "labels") return send_line(c, Json{{"ok", true}, {"value", shell.labels()}});
    if (op == "rect") {
        auto r = shell.rect(label);
        if (!r) return send_line(c, error_answer("no web view " + label));
        return send_line(c, Json{{"ok", true}, {"value", {{"x", r->x}, {"y", r->y}, {"w", r->w}, {"h", r->h}}}});
    }
    if (op == "url") {
        auto u = shell.current_url(label);
        if (!u) return send_line(c, error_answer("no web view " + label));
        return send_line(c, Json{{"ok", true}, {"value", *u}});
    }
    if (op == "load") {
        if (!shell.has_view(label)) return send_line(c, error_answer("no web view " + label));
        shell.load_url(label, request->value("url", "about:blank"));
        return send_line(c, Json{{"ok", true}});
    }
    if (op == "crash") {
        WebKitWebView* view = shell.web_view(label);
        if (!view) return send_line(c, error_answer("no web view " + label));
        webkit_web_view_terminate_web_process(view);
        return send_line(c, Json{{"ok", true}});
    }
    if (op == "hide" || op == "visible") {
        GtkWidget* window = shell.window_widget(label);
        if (!window) return send_line(c, error_answer("no window " + label));
        if (op == "hide") gtk_widget_hide(window);
        return send_line(c, Json{{"ok", true}, {"value", static_cast<bool>(gtk_widget_get_visible(window))}});
    }
    // {"op": "resize", "label", "width", "height"}: the window's inner size; the page sees it once
    // GTK has laid the window out again.
    if (op == "resize") {
        GtkWidget* window = shell.window_widget(label);
        if (!window) return send_line(c, error_answer("no window " + label));
        gtk_window_resize(GTK_WINDOW(window), request->value("width", 800), request->value("height", 600));
        return send_line(c, Json{{"ok", true}});
    }
    // Minimizing takes a window manager; "window-state" tells when it has done so. A minimized
    // window stays "visible" to GTK: only the window state shows it, which GDK follows from the
    // window manager's unmapping and mapping of the window.
    if (op == "minimize" || op == "window-state") {
        GtkWidget* window = shell.window_widget(label);
        if (!window) return send_line(c, error_answer("no window " + label));
        if (op == "minimize") gtk_window_iconify(GTK_WINDOW(window));
        GdkWindow* gdk = gtk_widget_get_window(window);
        const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
        return send_line(c, Json{{"ok", true},
                                 {"value",
                                  {{"visible", static_cast<bool>(gtk_widget_get_visible(window))},
                                   {"iconified", (state & GDK_WINDOW_STATE_ICONIFIED) != 0}}}});
    }
    // {"op": "key", "label": window, "focus": web view, "key": a GDK key name, "ctrl", "alt",
    // "shift"}: the focus goes to the web view, then the key is pressed in the window as the
    // keyboard would press it. Answers the web view that has the focus afterwards.
    if (op == "key") {
        GtkWidget* window = shell.window_widget(label);
        if (!window || !gtk_widget_get_window(window)) return send_line(c, error_answer("no window " + label));
        if (const std::string focus = request->value("focus", ""); !focus.empty()) shell.focus_view(focus);
        const guint keyval = gdk_keyval_from_name(request->value("key", "").c_str());
        if (keyval == GDK_KEY_VoidSymbol) return send_line(c, error_answer("no key " + request->value("key", "")));
        guint state = 0;
        if (request->value("ctrl", false)) state |= GDK_CONTROL_MASK;
        if (request->value("alt", false)) state |= GDK_MOD1_MASK;
        if (request->value("shift", false)) state |= GDK_SHIFT_MASK;
        GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = state;
        event->key.keyval = keyval;
        GdkKeymapKey* keys = nullptr;
        gint n = 0;
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &n) && n > 0)
            event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        g_free(keys);
        if (GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default()))
            gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
        gtk_main_do_event(event);
        gdk_event_free(event);
        return send_line(c, Json{{"ok", true}, {"value", shell.focused_view(label).value_or("")}});
    }
    // {"op": "context-menu", "label", "choose": title}: the owner's items of the web view's last
    // context menu, as their titles; with "choose", that item is chosen as a click would.
    if (op == "context-menu") {
        const auto entries = shell.last_context_menu(label);
        Json titles = Json::array();
        for (const auto& e : entries) titles.push_back(e.title);
        if (const std::string choose = request->value("choose", ""); !choose.empty()) {
            auto it = std::find_if(entries.begin(), entries.end(), [&](const ContextMenuEntry& e) { return e.title == choose; });
            if (it == entries.end()) return send_line(c, error_answer("the menu has no item " + choose));
            if (it->run) it->run();
        }
        return send_line(c, Json{{"ok", true}, {"value", titles}});
    }
    // {"op": "right-click", "label", "x", "y"}: a press and release of the right mouse button at
    // that point of the web view, as the mouse would make them.
    if (op == "right-click") {
        WebKitWebView* view = shell.web_view(label);
        GdkWindow* target = view ? gtk_widget_get_window(GTK_WIDGET(view)) : nullptr;
        if (!target) return send_line(c, error_answer("no web view " + label));
        GtkAllocation at;
        gtk_widget_get_allocation(GTK_WIDGET(view), &at);
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            event->button.window = GDK_WINDOW(g_object_ref(target));
            event->button.send_event = TRUE;
            event->button.time = GDK_CURRENT_TIME;
            // Events of the toplevel's own window are in its coordinates; the view is a part of it.
            const bool own = gtk_widget_get_has_window(GTK_WIDGET(view));
            event->button.x = request->value("x", 10.0) + (own ? 0 : at.x);
            event->button.y = request->value("y", 10.0) + (own ? 0 : at.y);
            event->button.button = 3;
            if (seat) gdk_event_set_device(event, gdk_seat_get_pointer(seat));
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
        return send_line(c, Json{{"ok", true}});
    }
    if (op == "quit") {
        send_line(c, Json{{"ok", true}});
        if (conn->hook->quit) conn->hook->quit();
        return;
    }
    if (auto it = extra_ops().find(op); it != extra_ops().end()) {
        auto r = it->second(*request);
        if (!r) return send_line(c, error_answer(r.error()));
        return send_line(c, Json{{"ok", true}, {"value", *r}});
    }
    if (auto it = async_ops().find(op); it != async_ops().end()) {
        it->second(*request, [c](Result<Json> answer) {
            send_line(c, answer ? Json{{"ok", true}, {"value", *answer}} : error_answer(answer.error()));
        });
        return;
    }
    send_line(c, error_answer("unknown op " + op));
}

struct ReadCall {
    std::shared_ptr<Connection> conn;
};

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ReadCall> call(static_cast<ReadCall*>(data));
    gsize length = 0;
    char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
    if (!line) return;  // closed: the connection goes with the last reference
    handle(call->conn, std::string(line, length));
    g_free(line);
    read_next(call->conn);
}

void read_next(std::shared_ptr<Connection> c) {
    g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, nullptr, on_line, new ReadCall{c});
}

gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
    auto c = std::make_shared<Connection>();
    c->hook = static_cast<Hook*>(data);
    c->conn = G_SOCKET_CONNECTION(g_object_ref(conn));
    c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(conn)));
    read_next(c);
    return TRUE;
}

}  // namespace

void add_test_hook_op(std::string name, TestHookOp fn) { extra_ops()[std::move(name)] = std::move(fn); }
void add_async_test_hook_op(std::string name, AsyncTestHookOp fn) { async_ops()[std::move(name)] = std::move(fn); }

void start_test_hook(WebShell& shell, std::function<void()> quit) {
    const char* path = g_getenv("VELMORA_TEST_HOOK_SOCKET");
    if (!path || !*path) return;
    ::unlink(path);
    GSocketService* service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(path);
    GError* error = nullptr;
    const mode_t old = ::umask(0077);
    const gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                      G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
    ::umask(old);
    g_object_unref(address);
    if (!ok) {
        log_event("test-hook", "cannot listen on {}: {}", path, error ? error->message : "unknown error");
        if (error) g_error_free(error);
        g_object_unref(service);
        return;
    }
    ::chmod(path, 0600);
    auto* hook = new Hook{&shell, std::move(quit)};  // lives as long as the program
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), hook);
    g_socket_service_start(service);
}

}  // namespace velmora

#else

namespace velmora {

void start_test_hook(WebShell&, std::function<void()>) {}
void add_test_hook_op(std::string, TestHookOp) {}
void add_async_test_hook_op(std::string, AsyncTestHookOp) {}

}  // namespace velmora

#endif
