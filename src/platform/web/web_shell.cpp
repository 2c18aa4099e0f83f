#include "platform/web/web_shell.hpp"

#include <algorithm>
#include <set>

#include <gtk/gtk.h>
#include <openssl/crypto.h>
#include <webkit2/webkit2.h>

#include "platform/embedded.hpp"
#include "platform/log.hpp"
#include "util/random_id.hpp"

namespace velmora {

struct WebShell::View {
    WebShell* shell = nullptr;
    std::string label;
    WebKitWebView* web_view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::function<bool(const std::string&)> navigation_filter;
    std::function<void(const ViewEvent&)> on_event;
    std::function<bool(const UserMediaAsk&)> user_media;
    std::function<std::optional<std::string>(const std::string&)> open_window;
    std::function<std::vector<ContextMenuEntry>(const ContextMenuAsk&)> context_menu;
    Rect rect;
    Window* host = nullptr;
    bool is_window_view = false;
    // Message-handler name → the script world it serves (empty: the page's own world).
    std::map<std::string, std::string> handler_worlds;
    std::function<void(unsigned)> find_done;
    bool engine_error_pages = true;
    // The address moves during a load (the request, redirects, the commit, back again when the
    // load fails); those moves are the load's, not address changes of the page.
    bool load_requested = false;
    bool provisional = false;
    // The first request of the main frame's current load. The view's own address is no record
    // of it: during a load it can still be the old page's, or empty while a process is swapped.
    std::string main_request;
    // Per script world, the events the page there follows, each with what the page said it reads
    // of it (null: all of it), as its page API reports them. A new document reports under a new
    // page name, which starts its list afresh.
    struct Following {
        std::string page;
        std::map<std::string, Json, std::less<>> events;
    };
    std::map<std::string, Following, std::less<>> following;
    // What the view was made from, to make it again related to an opener.
    ViewSpec spec;
    // The selection its page reported as a context menu opened, and the owner's items of the
    // last menu.
    std::string menu_selection;
    std::vector<ContextMenuEntry> last_menu;
};

struct WebShell::Window {
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* overlay = nullptr;
    std::unique_ptr<View> own_view;
    std::vector<std::unique_ptr<View>> children;
    std::function<void()> on_destroyed;
    std::function<bool(const KeyPress&)> on_key;
};

namespace {

constexpr const char* kPageApiHandler = "velmora";
// The context menu's own script world: the page cannot reach its message handler.
constexpr const char* kMenuWorld = "velmora-menu";
constexpr const char* kMenuHandler = "velmora_menu";
// The engine reports no selected text with a context menu; the page's own contextmenu event,
// which comes first, does.
constexpr const char* kMenuScript =
    "document.addEventListener('contextmenu', function () {"
    " try { window.webkit.messageHandlers.velmora_menu.postMessage(String(window.getSelection() || '')); }"
    " catch (e) {} }, true);";

// A key as a page's KeyboardEvent.key names it.
std::string key_name(guint keyval) {
    switch (keyval) {
        case GDK_KEY_Left: case GDK_KEY_KP_Left: return "ArrowLeft";
        case GDK_KEY_Right: case GDK_KEY_KP_Right: return "ArrowRight";
        case GDK_KEY_Up: case GDK_KEY_KP_Up: return "ArrowUp";
        case GDK_KEY_Down: case GDK_KEY_KP_Down: return "ArrowDown";
        default: break;
    }
    const gunichar c = gdk_keyval_to_unicode(keyval);
    if (c >= 0x20 && c != 0x7f) {
        char buf[8];
        const int n = g_unichar_to_utf8(c, buf);
        return std::string(buf, static_cast<size_t>(n));
    }
    const char* name = gdk_keyval_name(keyval);
    return name ? name : "";
}

// Each world gets a handler of its own name, so a call tells which world it came from.
std::string handler_name_for(const std::string& world) { return world.empty() ? kPageApiHandler : std::string(kPageApiHandler) + "_" + world; }

std::string page_api_script(const std::string& handler, const std::string& invocation_key) {
    std::string script(embedded_file("page-api.js"));
    const std::string marker = "messageHandlers.velmora";
    const size_t at = script.find(marker);
    if (at != std::string::npos) script.replace(at, marker.size(), "messageHandlers[" + dump_json(Json(handler)) + "]");
    const std::string key_marker = "'__VELMORA_INVOCATION_KEY__'";
    const size_t key_at = script.find(key_marker);
    if (key_at != std::string::npos) script.replace(key_at, key_marker.size(), dump_json(Json(invocation_key)));
    return script;
}

std::string make_invocation_key() {
    // A guessable key would let any script that reaches a message handler call commands.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (const unsigned char b : secure_random_bytes(32)) {
        key += kHex[b >> 4];
        key += kHex[b & 15];
    }
    return key;
}

// Compares in time that does not depend on where the texts first differ.
bool same_key(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void emit_view_event(WebShell::View* view, ViewEvent::Kind kind, std::string url, const GError* error) {
    if (!view->on_event) return;
    ViewEvent e;
    e.kind = kind;
    e.label = view->label;
    e.url = std::move(url);
    const char* title = webkit_web_view_get_title(view->web_view);
    e.title = title ? title : "";
    if (error) {
        e.error_domain = g_quark_to_string(error->domain);
        e.error_code = error->code;
        e.error_text = error->message ? error->message : "";
        e.request_url = view->main_request;
    }
    view->on_event(e);
}

void emit_view_event(WebShell::View* view, ViewEvent::Kind kind, std::string url = {}) {
    emit_view_event(view, kind, std::move(url), nullptr);
}

}  // namespace

namespace {

// Holds a page's pending reply; answering twice is impossible and never answering still
// settles the page's promise.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    bool done = false;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        if (!done) answer(fail("The program dropped this request."));
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    void answer(const Result<Json>& result) {
        if (done) return;
        done = true;
        Json envelope = Json::object();
        if (result) {
            envelope["ok"] = true;
            envelope["value"] = *result;
        } else {
            envelope["ok"] = false;
            envelope["error"] = result.error();
        }
        const std::string text = dump_json(envelope);
        // As text: the engine's conversion of objects loses the order of their members.
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

std::string current_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && *uri ? uri : "about:blank";
}

}  // namespace

struct ShellCallbacks {
    struct HandlerBinding {
        WebShell::View* view;
        std::string world;
    };

    static void note_following(WebShell::View& view, const std::string& world, const Json& message) {
        const Json* page = json_member(message, "page");
        const Json* on = json_member(message, "on");
        auto& following = view.following[world];
        const std::string page_name = page && page->is_string() ? page->get<std::string>() : std::string();
        if (following.page != page_name) following = {page_name, {}};
        const auto& event = message["listen"].get_ref<const std::string&>();
        if (on && on->is_boolean() && on->get<bool>()) {
            const Json* filter = json_member(message, "filter");
            following.events.insert_or_assign(event, filter && filter->is_object() ? *filter : Json());
        } else {
            following.events.erase(event);
        }
    }

    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
        auto* binding = static_cast<HandlerBinding*>(data);
        auto* view = binding->view;
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
        char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
        auto message = parse_json(text ? text : "null");
        g_free(text);
        // The key is checked before anything else of the call is read.
        const Json* key = message && message->is_object() ? json_member(*message, "key") : nullptr;
        if (!key || !key->is_string() || !same_key(key->get_ref<const std::string&>(), view->shell->invocation_key_)) {
            log_event("shell", "a call in {} did not carry the program's invocation key and was dropped", view->label);
            pending->done = true;  // no answer: the engine settles the page's promise with undefined
            return TRUE;
        }
        if (const Json* event = json_member(*message, "listen"); event && event->is_string()) {
            note_following(*view, binding->world, *message);
            pending->answer(Json());
            return TRUE;
        }
        if (!(*message)["cmd"].is_string()) {
            pending->answer(fail("The page sent a request the program cannot read."));
            return TRUE;
        }
        PageCall call;
        call.label = view->label;
        call.url = current_uri(view->web_view);
        call.world = binding->world;
        call.cmd = std::move((*message)["cmd"].get_ref<std::string&>());
        // Moved, not copied: a stored value can be hundreds of kilobytes.
        if (auto args = message->find("args"); args != message->end()) call.args = std::move(*args);
        else call.args = Json::object();
        if (!view->shell->page_calls_) {
            pending->answer(fail("Command " + call.cmd + " not found"));
            return TRUE;
        }
        view->shell->page_calls_(std::move(call), [pending](Result<Json> result) { pending->answer(result); });
        return TRUE;
    }

    // Only user-media requests of views that take them are answered here; returning FALSE leaves
    // every other request to the engine, which refuses it.
    static gboolean on_permission_request(WebKitWebView* web_view, WebKitPermissionRequest* request, gpointer data) {
        auto* view = static_cast<WebShell::View*>(data);
        if (!view->user_media || !WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        UserMediaAsk ask;
        ask.label = view->label;
        ask.url = current_uri(web_view);
        ask.audio = webkit_user_media_permission_is_for_audio_device(media);
        ask.video = webkit_user_media_permission_is_for_video_device(media);
        if (view->user_media(ask)) {
            webkit_permission_request_allow(request);
        } else {
            log_event("shell", "{} asked for the {} and was refused", view->label,
                      ask.video ? (ask.audio ? "microphone and camera" : "camera") : "microphone");
            webkit_permission_request_deny(request);
        }
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* view = static_cast<WebShell::View*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return on_response_policy(decision);
        if (!view->navigation_filter) return FALSE;
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        // Subframes of a trusted page are held to the same rule as the page itself.
        if (!view->navigation_filter(uri ? uri : "")) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static gboolean on_response_policy(WebKitPolicyDecision* decision) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
            !webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        return FALSE;
    }

    static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
        auto* view = static_cast<WebShell::View*>(data);
        switch (event) {
            case WEBKIT_LOAD_STARTED:
                view->load_requested = false;
                view->provisional = true;
                view->main_request.clear();
                emit_view_event(view, ViewEvent::Kind::load_started, current_uri(web_view));
                break;
            case WEBKIT_LOAD_COMMITTED:
                view->provisional = false;
                emit_view_event(view, ViewEvent::Kind::load_committed, current_uri(web_view));
                break;
            case WEBKIT_LOAD_FINISHED:
                view->load_requested = false;
                view->provisional = false;
                emit_view_event(view, ViewEvent::Kind::load_finished, current_uri(web_view));
                break;
            default: break;
        }
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        auto* view = static_cast<WebShell::View*>(data);
        emit_view_event(view, ViewEvent::Kind::load_failed, uri ? uri : "", error);
        return view->engine_error_pages ? FALSE : TRUE;
    }

    static void on_uri_changed(GObject*, GParamSpec*, gpointer data) {
        auto* view = static_cast<WebShell::View*>(data);
        if (view->load_requested || view->provisional) return;
        emit_view_event(view, ViewEvent::Kind::url_changed, current_uri(view->web_view));
    }

    // A load the program asked for that WebKit carries out as a move within the same document
    // (an address differing only in its fragment) starts no load and so never clears the
    // request; the engine's loading flag dropping without a load having begun is its end. The
    // address is then the page's own (or, for a refused request, unchanged).
    static void on_loading_changed(GObject*, GParamSpec*, gpointer data) {
        auto* view = static_cast<WebShell::View*>(data);
        if (!view->load_requested || view->provisional || webkit_web_view_is_loading(view->web_view)) return;
        // While a web process starts, the flag can drop with no address at all; the load
        // itself is still to come.
        const char* uri = webkit_web_view_get_uri(view->web_view);
        if (!uri || !*uri) return;
        view->load_requested = false;
        emit_view_event(view, ViewEvent::Kind::url_changed, uri);
    }

    // A new page goes into a view the owner names, made again related to this one so that the
    // opener and the opened window know each other; without one, the owner is told the address.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* view = static_cast<WebShell::View*>(data);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        const std::string url = uri ? uri : "";
        // window.open reaches no policy decision before this, so the filter is asked here.
        if (!url.empty() && view->navigation_filter && !view->navigation_filter(url)) return nullptr;
        if (view->open_window) {
            if (auto target = view->open_window(url.empty() ? "about:blank" : url)) {
                if (GtkWidget* made = view->shell->remake_related(*target, view)) return made;
                log_event("shell", "{} could not take the window {} opened", *target, view->label);
                if (!url.empty()) view->shell->load_url(*target, url);
                return nullptr;
            }
        }
        if (url.empty()) return nullptr;
        emit_view_event(view, ViewEvent::Kind::new_window, url);
        return nullptr;
    }

    static void on_close(WebKitWebView*, gpointer data) {
        emit_view_event(static_cast<WebShell::View*>(data), ViewEvent::Kind::close_requested);
    }

    static void on_menu_message(WebKitUserContentManager*, JSCValue* value, gpointer data) {
        auto* view = static_cast<WebShell::View*>(data);
        char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
        view->menu_selection = text ? text : "";
        g_free(text);
    }

    static void on_menu_action(GSimpleAction*, GVariant*, gpointer data) {
        const auto& run = *static_cast<std::function<void()>*>(data);
        if (run) run();
    }

    static gboolean on_context_menu(WebKitWebView* web_view, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult* hit, gpointer data) {
        auto* view = static_cast<WebShell::View*>(data);
        ContextMenuAsk ask;
        ask.label = view->label;
        ask.url = current_uri(web_view);
        ask.on_selection = webkit_hit_test_result_context_is_selection(hit);
        ask.on_link = webkit_hit_test_result_context_is_link(hit);
        ask.on_image = webkit_hit_test_result_context_is_image(hit);
        ask.on_media = webkit_hit_test_result_context_is_media(hit);
        ask.on_editable = webkit_hit_test_result_context_is_editable(hit);
        if (ask.on_selection) ask.selection = view->menu_selection;
        view->menu_selection.clear();
        view->last_menu = view->context_menu ? view->context_menu(ask) : std::vector<ContextMenuEntry>{};
        if (view->last_menu.empty()) return FALSE;
        webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
        int n = 0;
        for (const auto& entry : view->last_menu) {
            const std::string name = "velmora-item-" + std::to_string(n++);
            GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
            g_signal_connect_data(action, "activate", G_CALLBACK(on_menu_action), new std::function<void()>(entry.run),
                                  [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
                                  GConnectFlags(0));
            webkit_context_menu_append(menu,
                                       webkit_context_menu_item_new_from_gaction(G_ACTION(action), entry.title.c_str(), nullptr));
            g_object_unref(action);  // the item holds it
        }
        return FALSE;
    }

    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* window = static_cast<WebShell::Window*>(data);
        if (!window->on_key) return FALSE;
        const GdkModifierType mods = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
        KeyPress key;
        key.key = key_name(event->keyval);
        key.ctrl = (mods & GDK_CONTROL_MASK) != 0;
        key.alt = (mods & GDK_MOD1_MASK) != 0;
        key.shift = (mods & GDK_SHIFT_MASK) != 0;
        return window->on_key(key) ? TRUE : FALSE;
    }

    static void on_resource_load_started(WebKitWebView* web_view, WebKitWebResource* resource, WebKitURIRequest* request,
                                         gpointer data) {
        auto* view = static_cast<WebShell::View*>(data);
        // The engine names the main frame's first resource of a load its main resource.
        if (resource != webkit_web_view_get_main_resource(web_view) || !view->main_request.empty()) return;
        const char* uri = webkit_uri_request_get_uri(request);
        view->main_request = uri ? uri : "";
    }

    static void on_title_changed(GObject*, GParamSpec*, gpointer data) {
        auto* view = static_cast<WebShell::View*>(data);
        emit_view_event(view, ViewEvent::Kind::title_changed, current_uri(view->web_view));
    }

    static void on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* view = static_cast<WebShell::View*>(data);
        emit_view_event(view, ViewEvent::Kind::crashed, current_uri(view->web_view));
    }

    static void on_counted_matches(WebKitFindController*, guint count, gpointer data) {
        auto* view = static_cast<WebShell::View*>(data);
        if (auto done = std::exchange(view->find_done, nullptr)) done(count);
    }

    static void on_find_failed(WebKitFindController*, gpointer data) {
        auto* view = static_cast<WebShell::View*>(data);
        if (auto done = std::exchange(view->find_done, nullptr)) done(0);
    }

    // One per download; WebKit reports "failed" and then "finished" for a failed download, so
    // the link remembers the failure to give exactly one end report.
    struct DownloadLink {
        WebShell* shell;
        uint64_t id;
        bool failed = false;
    };

    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
        auto* link = static_cast<DownloadLink*>(data);
        std::string path;
        if (link->shell->downloads_.destination) path = link->shell->downloads_.destination(link->id, suggested ? suggested : "");
        if (path.empty()) {
            webkit_download_cancel(download);
            return TRUE;
        }
        webkit_download_set_allow_overwrite(download, FALSE);
        webkit_download_set_destination(download, path.c_str());
        return TRUE;
    }

    static void on_download_data(WebKitDownload* download, guint64, gpointer data) {
        auto* link = static_cast<DownloadLink*>(data);
        if (!link->shell->downloads_.progress) return;
        WebKitURIResponse* response = webkit_download_get_response(download);
        const uint64_t total = response ? webkit_uri_response_get_content_length(response) : 0;
        link->shell->downloads_.progress(link->id, webkit_download_get_received_data_length(download), total);
    }

    static void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
        auto* link = static_cast<DownloadLink*>(data);
        link->failed = true;
        if (link->shell->downloads_.failed) link->shell->downloads_.failed(link->id, error && error->message ? error->message : "download failed");
    }

    static void on_download_finished(WebKitDownload* download, gpointer data) {
        auto* link = static_cast<DownloadLink*>(data);
        if (!link->failed && link->shell->downloads_.finished) {
            const char* dest = webkit_download_get_destination(download);
            link->shell->downloads_.finished(link->id, dest ? dest : "");
        }
    }

    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        auto* shell = static_cast<WebShell*>(data);
        auto* link = new DownloadLink{shell, shell->next_download_++};
        g_object_set_data_full(G_OBJECT(download), "velmora-download", link,
                               [](gpointer p) { delete static_cast<DownloadLink*>(p); });
        std::string label;
        if (WebKitWebView* v = webkit_download_get_web_view(download)) {
            for (const auto& [l, view] : shell->views_)
                if (view->web_view == v) label = l;
        }
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), link);
        g_signal_connect(download, "received-data", G_CALLBACK(on_download_data), link);
        g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), link);
        g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), link);
        if (shell->downloads_.started) shell->downloads_.started(link->id, label, uri ? uri : "");
    }

    static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
        auto* window = static_cast<WebShell::Window*>(data);
        for (const auto& child : window->children) {
            if (GTK_WIDGET(child->web_view) == widget) {
                allocation->x = child->rect.x;
                allocation->y = child->rect.y;
                allocation->width = std::max(1, child->rect.w);
                allocation->height = std::max(1, child->rect.h);
                return TRUE;
            }
        }
        return FALSE;
    }

    static void on_window_destroy(GtkWidget*, gpointer data) {
        auto* pair = static_cast<std::pair<WebShell*, WebShell::Window*>*>(data);
        pair->first->forget_window(pair->second);
        delete pair;
    }
};

WebShell::WebShell() : invocation_key_(make_invocation_key()) {
    g_signal_connect(webkit_web_context_get_default(), "download-started",
                     G_CALLBACK(ShellCallbacks::on_download_started), this);
}

WebShell::~WebShell() {
    // Destroying the windows here would call back into a half-destroyed WebShell; the process is
    // ending, so the toolkit reclaims them.
    g_signal_handlers_disconnect_by_data(webkit_web_context_get_default(), this);
    for (auto& [label, w] : windows_) {
        g_signal_handlers_disconnect_matched(w->window, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(&ShellCallbacks::on_window_destroy), nullptr);
    }
}

Result<WebShell::View*> WebShell::make_view(const ViewSpec& spec, Window* host, WebKitWebView* related) {
    if (spec.label.empty()) return fail("A web view needs a label.");
    if (views_.count(spec.label)) return fail("a webview with label `" + spec.label + "` already exists");
    auto view = std::make_unique<View>();
    view->spec = spec;
    view->shell = this;
    view->label = spec.label;
    view->navigation_filter = spec.navigation_filter;
    view->host = host;
    view->content = webkit_user_content_manager_new();

    view->on_event = spec.on_event;
    view->engine_error_pages = spec.engine_error_pages;
    view->user_media = spec.user_media;
    view->open_window = spec.open_window;
    view->context_menu = spec.context_menu;
    auto add_script = [&](const std::string& source, const std::string& world) {
        WebKitUserScript* script =
            world.empty()
                ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
                : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr,
                                                   nullptr);
        webkit_user_content_manager_add_script(view->content, script);
        webkit_user_script_unref(script);
    };
    auto add_page_api = [&](const std::string& world) {
        const std::string handler = handler_name_for(world);
        add_script(page_api_script(handler, invocation_key_), world);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            view->content, handler.c_str(), world.empty() ? nullptr : world.c_str());
        auto* binding = new ShellCallbacks::HandlerBinding{view.get(), world};
        g_signal_connect_data(view->content, ("script-message-with-reply-received::" + handler).c_str(),
                              G_CALLBACK(ShellCallbacks::on_page_message), binding,
                              [](gpointer p, GClosure*) { delete static_cast<ShellCallbacks::HandlerBinding*>(p); },
                              GConnectFlags(0));
        view->handler_worlds[handler] = world;
    };
    if (spec.page_api_in_page_world) add_page_api("");
    for (const auto& s : spec.init_scripts) add_script(s, "");
    for (const auto& world : spec.isolated_worlds) {
        if (world.page_api) add_page_api(world.name);
        for (const auto& s : world.scripts) add_script(s, world.name);
    }
    if (spec.context_menu) {
        add_script(kMenuScript, kMenuWorld);
        webkit_user_content_manager_register_script_message_handler_in_world(view->content, kMenuHandler, kMenuWorld);
        g_signal_connect(view->content, (std::string("script-message-received::") + kMenuHandler).c_str(),
                         G_CALLBACK(ShellCallbacks::on_menu_message), view.get());
    }

    // A related view shares its opener's web process and context; its own content manager
    // keeps the page API bound to its own label.
    view->web_view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", view->content,
                                                            "related-view", related, nullptr))
                             : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", view->content,
                                                            "web-context", webkit_web_context_get_default(), nullptr));
    g_object_unref(view->content);  // the web view holds it now
    WebKitSettings* settings = webkit_web_view_get_settings(view->web_view);
#ifdef VELMORA_TEST_HOOK
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#ifdef VELMORA_TEST_HOOK
    // Whole-program tests have no microphone: the engine's own fake devices stand in, in every
    // view, so that a request a view may not make gets as far as being refused.
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
#endif
    if (spec.user_media) {
        webkit_settings_set_enable_media_stream(settings, TRUE);
        webkit_settings_set_enable_webaudio(settings, TRUE);
        g_signal_connect(view->web_view, "permission-request", G_CALLBACK(ShellCallbacks::on_permission_request),
                         view.get());
    }
    g_signal_connect(view->web_view, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy), view.get());
    g_signal_connect(view->web_view, "load-changed", G_CALLBACK(ShellCallbacks::on_load_changed), view.get());
    g_signal_connect(view->web_view, "load-failed", G_CALLBACK(ShellCallbacks::on_load_failed), view.get());
    g_signal_connect(view->web_view, "notify::uri", G_CALLBACK(ShellCallbacks::on_uri_changed), view.get());
    g_signal_connect(view->web_view, "notify::is-loading", G_CALLBACK(ShellCallbacks::on_loading_changed), view.get());
    g_signal_connect(view->web_view, "create", G_CALLBACK(ShellCallbacks::on_create), view.get());
    g_signal_connect(view->web_view, "close", G_CALLBACK(ShellCallbacks::on_close), view.get());
    if (spec.context_menu)
        g_signal_connect(view->web_view, "context-menu", G_CALLBACK(ShellCallbacks::on_context_menu), view.get());
    g_signal_connect(view->web_view, "resource-load-started", G_CALLBACK(ShellCallbacks::on_resource_load_started),
                     view.get());
    g_signal_connect(view->web_view, "notify::title", G_CALLBACK(ShellCallbacks::on_title_changed), view.get());
    g_signal_connect(view->web_view, "web-process-terminated", G_CALLBACK(ShellCallbacks::on_crashed), view.get());
    WebKitFindController* finder = webkit_web_view_get_find_controller(view->web_view);
    g_signal_connect(finder, "counted-matches", G_CALLBACK(ShellCallbacks::on_counted_matches), view.get());
    g_signal_connect(finder, "failed-to-find-text", G_CALLBACK(ShellCallbacks::on_find_failed), view.get());

    View* raw = view.get();
    views_[spec.label] = raw;
    if (host) {
        if (!host->own_view) {
            raw->is_window_view = true;
            host->own_view = std::move(view);
        } else {
            host->children.push_back(std::move(view));
        }
    }
    // A blank view needs no web process until it first navigates; the tab slots start so, which
    // keeps eight processes out of start-up. A related view loads what its opener asks.
    if (!related && spec.url != "about:blank") webkit_web_view_load_uri(raw->web_view, spec.url.c_str());
    return raw;
}

GtkWidget* WebShell::remake_related(const std::string& label, View* opener) {
    auto found = views_.find(label);
    if (found == views_.end() || found->second == opener || found->second->is_window_view) return nullptr;
    View* old = found->second;
    Window* host = old->host;
    auto it = std::find_if(host->children.begin(), host->children.end(),
                           [old](const std::unique_ptr<View>& c) { return c.get() == old; });
    if (it == host->children.end()) return nullptr;
    std::unique_ptr<View> gone = std::move(*it);
    host->children.erase(it);
    views_.erase(found);
    const ViewSpec spec = gone->spec;
    const Rect rect = gone->rect;
    // Nothing of the old view reports any more: its page is no one's now.
    g_signal_handlers_disconnect_by_data(gone->web_view, gone.get());
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_find_controller(gone->web_view), gone.get());
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(gone->web_view);
    g_signal_handlers_disconnect_by_data(content, gone.get());
    g_signal_handlers_disconnect_matched(content, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&ShellCallbacks::on_page_message), nullptr);
    gtk_widget_destroy(GTK_WIDGET(gone->web_view));
    gone.reset();

    auto made = make_view(spec, host, opener->web_view);
    if (!made) {
        log_event("shell", "the web view {} could not be made again: {}", label, made.error());
        return nullptr;
    }
    (*made)->rect = rect;
    GtkWidget* widget = GTK_WIDGET((*made)->web_view);
    gtk_overlay_add_overlay(GTK_OVERLAY(host->overlay), widget);
    gtk_widget_show(widget);
    return widget;
}

Result<void> WebShell::create_window(const WindowSpec& spec) {
    if (windows_.count(spec.label) || views_.count(spec.label))
        return fail("a window with label `" + spec.label + "` already exists");
    auto w = std::make_unique<Window>();
    w->label = spec.label;
    w->on_destroyed = spec.on_destroyed;
    w->on_key = spec.on_key;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_signal_connect(w->window, "key-press-event", G_CALLBACK(ShellCallbacks::on_key_press), w.get());
    gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = spec.min_width;
        hints.min_height = spec.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    w->overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(w->window), w->overlay);
    g_signal_connect(w->overlay, "get-child-position", G_CALLBACK(ShellCallbacks::on_child_position), w.get());

    Window* raw = w.get();
    windows_[spec.label] = std::move(w);
    ViewSpec view_spec = spec.view;
    view_spec.label = spec.label;
    auto view = make_view(view_spec, raw);
    if (!view) {
        gtk_widget_destroy(raw->window);
        windows_.erase(spec.label);
        return fail(view.error());
    }
    gtk_container_add(GTK_CONTAINER(raw->overlay), GTK_WIDGET((*view)->web_view));
    auto* link = new std::pair<WebShell*, Window*>(this, raw);
    g_signal_connect(raw->window, "destroy", G_CALLBACK(ShellCallbacks::on_window_destroy), link);
    if (spec.visible) gtk_widget_show_all(raw->window);
    else gtk_widget_show_all(raw->overlay);
    return {};
}

Result<void> WebShell::add_child_view(const std::string& window_label, const ViewSpec& spec, Rect rect) {
    auto it = windows_.find(window_label);
    if (it == windows_.end()) return fail("window `" + window_label + "` not found");
    Window* w = it->second.get();
    auto view = make_view(spec, w);
    if (!view) return fail(view.error());
    (*view)->rect = rect;
    gtk_overlay_add_overlay(GTK_OVERLAY(w->overlay), GTK_WIDGET((*view)->web_view));
    gtk_widget_show(GTK_WIDGET((*view)->web_view));
    return {};
}

void WebShell::forget_window(Window* w) {
    auto it = windows_.find(w->label);
    if (it == windows_.end() || it->second.get() != w) return;
    // Each page of the window is told it is gone while its view still exists.
    if (w->own_view) emit_view_event(w->own_view.get(), ViewEvent::Kind::closed);
    for (const auto& child : w->children) emit_view_event(child.get(), ViewEvent::Kind::closed);
    views_.erase(w->label);
    for (const auto& child : w->children) views_.erase(child->label);
    auto on_destroyed = std::move(w->on_destroyed);
    windows_.erase(it);
    if (on_destroyed) on_destroyed();
    if (windows_.empty() && last_window_closed_) last_window_closed_();
}

bool WebShell::has_view(const std::string& label) const { return views_.count(label) != 0; }
bool WebShell::has_window(const std::string& label) const { return windows_.count(label) != 0; }

std::vector<std::string> WebShell::labels() const {
    std::vector<std::string> out;
    out.reserve(views_.size());
    for (const auto& [label, v] : views_) out.push_back(label);
    return out;
}

std::optional<std::string> WebShell::current_url(const std::string& label) const {
    auto it = views_.find(label);
    if (it == views_.end()) return std::nullopt;
    return current_uri(it->second->web_view);
}

std::optional<std::string> WebShell::window_of(const std::string& label) const {
    auto it = views_.find(label);
    if (it == views_.end() || !it->second->host) return std::nullopt;
    return it->second->host->label;
}

std::optional<Rect> WebShell::rect(const std::string& label) const {
    auto it = views_.find(label);
    if (it == views_.end()) return std::nullopt;
    const View* v = it->second;
    if (v->is_window_view) {
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(v->host->window), &w, &h);
        return Rect{0, 0, w, h};
    }
    return v->rect;
}

void WebShell::set_rect(const std::string& label, Rect r) {
    auto it = views_.find(label);
    if (it == views_.end()) return;
    View* v = it->second;
    if (v->is_window_view) {
        gtk_window_resize(GTK_WINDOW(v->host->window), std::max(1, r.w), std::max(1, r.h));
        return;
    }
    v->rect = r;
    gtk_widget_queue_resize(v->host->overlay);
}

void WebShell::set_zoom(const std::string& label, double factor) {
    if (auto* v = web_view(label)) webkit_web_view_set_zoom_level(v, factor);
}

void WebShell::load_url(const std::string& label, const std::string& url) {
    auto it = views_.find(label);
    if (it == views_.end()) return;
    it->second->load_requested = true;
    webkit_web_view_load_uri(it->second->web_view, url.c_str());
}

void WebShell::evaluate(const std::string& label, const std::string& script, const std::string& world) {
    if (auto* v = web_view(label))
        webkit_web_view_evaluate_javascript(v, script.c_str(), static_cast<gssize>(script.size()),
                                            world.empty() ? nullptr : world.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void WebShell::emit(const std::string& label, const std::string& event, const Json& payload) {
    emit_in_world(label, "", event, payload);
}

std::optional<Json> WebShell::event_filter(const std::string& label, const std::string& event,
                                          const std::string& world) const {
    auto found = views_.find(label);
    if (found == views_.end()) return std::nullopt;
    auto following = found->second->following.find(world);
    if (following == found->second->following.end()) return std::nullopt;
    auto it = following->second.events.find(event);
    if (it == following->second.events.end()) return std::nullopt;
    return it->second;
}

void WebShell::emit_in_world(const std::string& label, const std::string& world, const std::string& event,
                          const Json& payload) {
    // Nothing for a page that does not follow the event: it would drop it unread.
    if (!event_filter(label, event, world)) return;
    emit_text_in_world(label, world, event, dump_json(payload));
}

void WebShell::emit_text_in_world(const std::string& label, const std::string& world, const std::string& event,
                                  std::string payload_text) {
    auto found = views_.find(label);
    if (found == views_.end()) return;
    View& view = *found->second;
    auto following = view.following.find(world);
    if (following == view.following.end() || !following->second.events.contains(event)) return;
    WebKitWebView* v = view.web_view;
    // The payload travels as a string argument that the page reads with JSON.parse, not as a
    // script literal: the engine then parses no script of the payload's size, which for a large
    // stored value is most of the cost, and a member named __proto__ stays a member. The text's
    // buffer becomes the string value itself (with its terminating NUL), so it is not copied;
    // dump_json writes valid UTF-8, which a trusted GVariant string must be.
    auto* owned = new std::string(std::move(payload_text));
    GBytes* bytes = g_bytes_new_with_free_func(owned->c_str(), owned->size() + 1,
                                               +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GVariant* payload = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
    g_bytes_unref(bytes);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", payload);
    static constexpr char kDeliver[] = "window.__VELMORA__&&window.__VELMORA__.__deliver(event,payload);";
    // The engine takes no ownership of a floating argument and never frees it: sunk here and
    // dropped after the call, or every event leaks its payload.
    GVariant* call_args = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(v, kDeliver, -1, call_args, world.empty() ? nullptr : world.c_str(),
                                                   nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(call_args);
}

void WebShell::stop_loading(const std::string& label) {
    if (auto* v = web_view(label)) webkit_web_view_stop_loading(v);
}
void WebShell::reload(const std::string& label) {
    if (auto* v = web_view(label)) webkit_web_view_reload(v);
}
void WebShell::go_back(const std::string& label) {
    if (auto* v = web_view(label)) webkit_web_view_go_back(v);
}
void WebShell::go_forward(const std::string& label) {
    if (auto* v = web_view(label)) webkit_web_view_go_forward(v);
}
bool WebShell::can_go_back(const std::string& label) const {
    auto* v = web_view(label);
    return v && webkit_web_view_can_go_back(v);
}
bool WebShell::can_go_forward(const std::string& label) const {
    auto* v = web_view(label);
    return v && webkit_web_view_can_go_forward(v);
}
std::string WebShell::title(const std::string& label) const {
    auto* v = web_view(label);
    const char* t = v ? webkit_web_view_get_title(v) : nullptr;
    return t ? t : "";
}
double WebShell::zoom(const std::string& label) const {
    auto* v = web_view(label);
    return v ? webkit_web_view_get_zoom_level(v) : 1.0;
}

void WebShell::find_text(const std::string& label, const std::string& text, bool case_sensitive,
                      std::function<void(unsigned)> done) {
    auto it = views_.find(label);
    if (it == views_.end()) {
        if (done) done(0);
        return;
    }
    View* view = it->second;
    WebKitFindController* finder = webkit_web_view_get_find_controller(view->web_view);
    const guint32 options = WEBKIT_FIND_OPTIONS_WRAP_AROUND | (case_sensitive ? 0 : WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE);
    if (auto previous = std::exchange(view->find_done, std::move(done))) previous(0);
    webkit_find_controller_search(finder, text.c_str(), options, G_MAXUINT);
    webkit_find_controller_count_matches(finder, text.c_str(), options, G_MAXUINT);
}

void WebShell::find_stop(const std::string& label) {
    auto* v = web_view(label);
    if (!v) return;
    webkit_find_controller_search_finish(webkit_web_view_get_find_controller(v));
}

void WebShell::present_window(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    GtkWindow* win = GTK_WINDOW(it->second->window);
    gtk_window_deiconify(win);
    gtk_widget_show(GTK_WIDGET(win));
    gtk_window_present(win);
}

void WebShell::focus_window(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    GtkWidget* widget = it->second->window;
    gtk_widget_show(widget);
    // gtk_window_present would map (and so restore) a minimized window; focus alone does not.
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
}

void WebShell::show_window_unfocused(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    GtkWindow* win = GTK_WINDOW(it->second->window);
    // Read when the window is mapped: a window shown now asks the window manager not to focus it.
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_window_deiconify(win);
    gtk_widget_show(GTK_WIDGET(win));
    gtk_window_set_focus_on_map(win, TRUE);
}

void WebShell::close_window(const std::string& label) {
    auto it = windows_.find(label);
    if (it != windows_.end()) gtk_widget_destroy(it->second->window);
}

void WebShell::focus_view(const std::string& label) {
    if (auto* v = web_view(label)) gtk_widget_grab_focus(GTK_WIDGET(v));
}

std::optional<std::string> WebShell::focused_view(const std::string& window_label) const {
    auto it = windows_.find(window_label);
    if (it == windows_.end()) return std::nullopt;
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(it->second->window));
    for (const auto& [label, view] : views_)
        if (view->host == it->second.get() && GTK_WIDGET(view->web_view) == focus) return label;
    return std::nullopt;
}

std::vector<ContextMenuEntry> WebShell::last_context_menu(const std::string& label) const {
    auto it = views_.find(label);
    return it == views_.end() ? std::vector<ContextMenuEntry>{} : it->second->last_menu;
}

WebKitWebView* WebShell::web_view(const std::string& label) const {
    auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second->web_view;
}

void WebShell::after_next_paint(const std::string& label, std::function<void()> fn) {
    struct Once {
        std::function<void()> fn;
        gulong handler = 0;
    };
    GtkWidget* widget = GTK_WIDGET(web_view(label));
    GdkFrameClock* clock = widget ? gtk_widget_get_frame_clock(widget) : nullptr;
    auto* once = new Once{std::move(fn)};
    if (!clock) {
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer p) -> gboolean {
                static_cast<Once*>(p)->fn();
                return G_SOURCE_REMOVE;
            },
            once, [](gpointer p) { delete static_cast<Once*>(p); });
        return;
    }
    once->handler = g_signal_connect_data(
        clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer p) {
            auto* o = static_cast<Once*>(p);
            auto run = std::move(o->fn);
            g_signal_handler_disconnect(c, o->handler);  // frees `o`
            run();
        }),
        once, [](gpointer p, GClosure*) { delete static_cast<Once*>(p); }, GConnectFlags{});
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
}

GtkWidget* WebShell::window_widget(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second->window;
}

}  // namespace velmora
