#include "app/app.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/command_table.hpp"
#include "app/service_stack.hpp"
#include "app/shell_windows.hpp"
#include "app/test_ops.hpp"
#include "app/tool_table.hpp"
#include "brain/brain.hpp"
#include "brain/longtask/longtask_runner.hpp"
#include "brain/memory/knowledge.hpp"
#include "brain/router/port_router.hpp"
#include "brain/startup.hpp"
#include "config/access_check.hpp"
#include "config/app_context.hpp"
#include "local_engine/engine_state.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/ui_queue.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/desktop/dirs.hpp"
#include "platform/desktop/notifications.hpp"
#include "platform/desktop/opener.hpp"
#include "platform/desktop/single_instance.hpp"
#include "platform/embedded.hpp"
#include "platform/heap.hpp"
#include "platform/log.hpp"
#include "platform/net/http_client.hpp"
#include "platform/process/supervised_child.hpp"
#include "platform/web/gtk_view_host.hpp"
#include "platform/web/scheme.hpp"
#include "platform/web/test_hook.hpp"
#include "platform/web/web_shell.hpp"
#include "providers/live/avatar_live.hpp"
#include "providers/live/avatar_sessions.hpp"
#include "settings/settings.hpp"
#include "shares/screen_share_offer.hpp"
#include "shares/share_offer.hpp"
#include "shell/app_state.hpp"
#include "shell/browser/browser.hpp"
#include "shell/browser/browser_commands.hpp"
#include "shell/browser/bus_browser_events.hpp"
#include "shell/browser/shortcuts.hpp"
#include "shell/browser/tab_menus.hpp"
#include "shell/browser/tab_views.hpp"
#include "shell/browser/web_tab_host.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/events/ports.hpp"
#include "shell/events/storage_events.hpp"
#include "shell/ipc/commands.hpp"
#include "shell/pages/cloud_session.hpp"
#include "cloud/bridge_client.hpp"
#include "cloud/cloud_account.hpp"
#include "cloud/cloud_mirror.hpp"
#include "cloud/cloud_state.hpp"
#include "brain/cloud_prices.hpp"
#include "shell/pages/navigation.hpp"
#include "shell/pages/ql_scheme.hpp"
#include "shell/platform_commands/http_fetch.hpp"
#include "shell/platform_commands/platform_commands.hpp"
#include "shell/store/secret_vault.hpp"
#include "shell/store/store.hpp"
#include "shell/store/store_file.hpp"
#include "platform/desktop/clipboard.hpp"
#include "tools/agent/agent_tools.hpp"
#include "tools/agent/memory_tools.hpp"
#include "tools/browser/image_upload.hpp"
#include "tools/mcp/mcp_manager.hpp"
#include "tools/system_gate.hpp"
#include "tools/tool_executor.hpp"
#include "workflows/panel/panel_messages.hpp"
#include "workflows/run/run_driver.hpp"
#include "workflows/run/run_loop.hpp"
#include "workflows/nodes/script_client.hpp"
#include "workflows/triggers/workflow_triggers.hpp"
#include "source_root.hpp"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// Everything the running program owns, in the order it is built (and the reverse of the order
// it is torn down).
struct App {
    explicit App(AppContext ctx) : context(std::move(ctx)), views(shell) {}

    AppContext context;
    Runtime runtime;
    // How each service below stops, pushed where it is set up; exit stops them in reverse.
    ServiceStack services{runtime.executor()};
    UiQueue ui;
    WebShell shell;
    GtkViewHost views;
    fs::path ui_root;
    fs::path data_dir;
    std::shared_ptr<Store> store;
    std::unique_ptr<StoreWriter> store_writer;
    std::unique_ptr<AppState> state;
    CommandTable commands;
    // Until the system-action gate asks the user, upload_image refuses files from the disk.
    SystemActionGate system_gate;
    Clipboard clipboard{ui};
    std::unique_ptr<CommandContext> command_context;
    // The live voice sessions, registered empty; a session task adds itself while it runs.
    AvatarSessions avatar_sessions;
    // Every child process the program runs (the MCP servers, the script helper); exit stops
    // what is left of them.
    ChildRegistry children;
    // The MCP servers' connections; the brain keeps them in line with the settings.
    std::shared_ptr<McpManager> mcp;
    // What workflow runs use besides the brain: the script helper (started on first use, ended
    // before the runtime goes) and the desktop notifications. The brain, which runs graphs,
    // goes first.
    std::unique_ptr<ScriptClient> scripts;
    DesktopNotifier notifier;
    // The questions to the person at this computer that come from outside and find no side panel.
    MessageDialogs dialogs{ui};
    std::unique_ptr<GraphRunServices> workflow_services;
    // The link to the user's cloud account; the brain's cloud models take its token.
    std::shared_ptr<CloudAccount> cloud;
    // The local inference server, its catalogue and downloads (the local_* commands).
    std::shared_ptr<LocalEngineState> local_engine;
    std::shared_ptr<Brain> brain;
    // The folder shares this computer serves to the user's other computers.
    std::shared_ptr<Shares> shares;
    // This screen, watched by another of the user's computers.
    std::shared_ptr<ScreenShares> screen_share;
    // Starts live voice sessions with the brain's providers and owns their tasks.
    std::unique_ptr<AvatarLive> avatar_live;
    // The built-in browser on the tab views (browser.hpp).
    DesktopOpener opener;
    // The pages' HTTP fetch and the window controls of the platform commands.
    std::unique_ptr<HttpFetch> fetch;
    std::unique_ptr<ShellWindows> windows;
    std::unique_ptr<WebTabHost> tab_host;
    std::unique_ptr<BusBrowserEvents> browser_events;
    std::unique_ptr<Browser> browser;
    std::unique_ptr<Desktop> desktop;
    std::shared_ptr<HttpClient> http;
    // Set-up after the main window: the next idle step, and the page calls that came before the
    // command table existed, answered in their order once it does.
    size_t setup_step = 0;
    bool commands_ready = false;
    std::vector<std::pair<PageCall, PageReply>> early_calls;
    // The side panel's page waits for the main page's first paint.
    bool main_painted = false;
    bool side_panel_loading = false;
    guint side_panel_timer = 0;
    int exit_status = 0;
    bool exiting = false;
};

App* g_app = nullptr;

// The context is built once, before the shell, on a thread of its own whose 8 MiB stack does not
// depend on the stack limit the program was started with. The caller waits for it, so nothing
// sees a half-built context, and it is only read afterwards; a context that cannot be built
// (a version that is not a semantic version) ends the program before any window opens.
AppContext build_context_on_thread() {
    struct Job {
        std::optional<AppContext> result;
        std::string error;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            try {
                j->result = generate_context();
            } catch (const std::exception& e) {
                j->error = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "building the application context failed: %s\n", job.error.c_str());
        std::exit(101);
    }
    return std::move(*job.result);
}

fs::path choose_ui_root() {
    if (auto res = resource_dir()) {
        std::error_code ec;
        if (fs::exists(*res / "app" / "sidepanel.html", ec)) return *res / "app";
    }
    return fs::path(VELMORA_SOURCE_ROOT) / "app";
}

fs::path choose_data_dir(const AppContext& ctx, const fs::path& ui_root) {
    fs::path dir = user_data_dir(ctx.identifier).value_or(ui_root);
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

// The cloud link's periods. Whole-program tests shorten the link poll and may name the authority
// of a wss fake; only the test-hook build reads them from the environment.
CloudTimings cloud_timings() {
    CloudTimings timings;
#ifdef VELMORA_TEST_HOOK
    if (const char* v = g_getenv("VELMORA_TEST_CLOUD_POLL_MS"); v && *v) timings.poll_period = std::chrono::milliseconds(std::atoi(v));
    if (const char* v = g_getenv("VELMORA_TEST_CLOUD_CA"); v && *v) timings.ca_file = v;
#endif
    return timings;
}

// The providers' fixed endpoints. Whole-program tests aim them at a fake server on 127.0.0.1;
// only the test-hook build reads that from the environment.
ProviderEndpoints provider_endpoints() {
    ProviderEndpoints endpoints;
#ifdef VELMORA_TEST_HOOK
    if (const char* gemini = g_getenv("VELMORA_TEST_GEMINI_API"); gemini && *gemini) endpoints.gemini_api = gemini;
    if (const char* token = g_getenv("VELMORA_TEST_GOOGLE_TOKEN_URL"); token && *token) endpoints.google_token = token;
    if (const char* v = g_getenv("VELMORA_TEST_GOOGLE_AUTHORIZE_URL"); v && *v) endpoints.google_authorize = v;
    if (const char* v = g_getenv("VELMORA_TEST_CHATGPT_BACKEND"); v && *v) endpoints.chatgpt_backend = v;
    if (const char* v = g_getenv("VELMORA_TEST_CHATGPT_SIGN_IN"); v && *v) endpoints.chatgpt_sign_in = v;
    if (const char* live = g_getenv("VELMORA_TEST_GEMINI_LIVE"); live && *live) endpoints.gemini_live = live;
#endif
    return endpoints;
}

// The page a web view showed is gone: another one loaded there, its web process ended, or its
// window closed.
bool page_gone(const ViewEvent& e) {
    return e.kind == ViewEvent::Kind::load_committed || e.kind == ViewEvent::Kind::crashed ||
           e.kind == ViewEvent::Kind::closed;
}

// A page that goes away takes its HTTP fetches and its ports with it: a side panel that can no
// longer read leaves the brain without a panel, so questions go to the dialogs instead of a card
// nobody sees.
void drop_page_requests(const std::string& label, const ViewEvent& e) {
    if (!g_app || !page_gone(e)) return;
    if (g_app->fetch) g_app->fetch->drop_page(label);
    if (g_app->state && g_app->command_context)
        drop_view_ports(g_app->state->ports, g_app->command_context->port_brain().get(), label);
}

ViewSpec trusted_view(std::string label, std::string url) {
    ViewSpec v;
    v.label = std::move(label);
    v.url = std::move(url);
    v.navigation_filter = [](const std::string& u) { return is_allowed_navigation(u); };
    v.init_scripts.emplace_back(embedded_file("ui-shim.js"));
    v.on_event = [label = v.label](const ViewEvent& e) { drop_page_requests(label, e); };
    return v;
}

// The built-in browser, once the tab views exist.
void setup_browser(App& app) {
    app.tab_host = std::make_unique<WebTabHost>(app.shell, app.ui);
    app.browser_events = std::make_unique<BusBrowserEvents>(app.state->bus);
    app.browser = std::make_unique<Browser>(*app.tab_host, *app.store, *app.browser_events, app.opener,
                                            app.runtime.executor(), download_dir());
    // Reports the UI thread handles in one turn send one "tabs-state" after them. Not a timer of
    // a frame's length: the address bar would lag behind the strip by that much.
    app.browser->tabs.set_frame_scheduler([&ui = app.ui](std::function<void()> fn) { ui.post(std::move(fn)); });
    app.state->browser = app.browser.get();
    Downloads& downloads = app.browser->downloads;
    DownloadHandler handler;
    handler.started = [&downloads](uint64_t id, const std::string&, const std::string& url) { downloads.on_started(id, url); };
    handler.destination = [&downloads](uint64_t id, const std::string&) { return downloads.destination(id); };
    handler.finished = [&downloads](uint64_t id, const std::string& path) { downloads.on_finished(id, path); };
    handler.failed = [&downloads](uint64_t id, const std::string& error) { downloads.on_failed(id, error); };
    app.shell.set_download_handler(std::move(handler));
}

void on_exit_request();

// The gate upload_image asks before it reads a file from the disk: the system-action gate, or
// `slot` when the test hook has set one.
Task<std::optional<std::string>> ask_program_gate(SystemActionGate* slot, std::weak_ptr<Brain> weak, Json action,
                                                  Json settings) {
    if (*slot) co_return co_await (*slot)(std::move(action), std::move(settings));
    auto brain = weak.lock();
    if (!brain) co_return std::optional<std::string>(std::string(kSystemActionNotApprovedText));
    SystemAction request{std::move(action), true};  // named: a braced temporary inside co_await is destroyed twice
    co_return co_await gate_system_action(std::move(brain), std::move(request));
}

SystemActionGate program_system_gate(SystemActionGate& slot, std::weak_ptr<Brain> brain) {
    return [slot = &slot, brain = std::move(brain)](Json action, Json settings) {
        return ask_program_gate(slot, brain, std::move(action), std::move(settings));
    };
}

// ---- desktop: the settings and sign-in windows, the tray and the global shortcut ----

// The engine's state before any command can run: the stale pid file goes, the first catalogue
// is loaded, settings.local says not running.
std::shared_ptr<LocalEngineState> make_local_engine(App& app) {
    EngineOptions options;
    if (auto dir = resource_dir()) options.runtime_dirs.push_back(*dir);
    if (auto dir = executable_dir()) options.runtime_dirs.push_back(*dir);
#ifdef VELMORA_TEST_HOOK
    // https on loopback in the whole-program tests.
    if (const char* ca = g_getenv("VELMORA_TEST_CA_FILE"); ca && *ca) options.http.ca_file = ca;
#endif
    auto engine = std::make_shared<LocalEngineState>(*app.state, app.runtime, app.children, app.data_dir,
                                                     std::move(options));
    setup_local_engine(*engine);
    return engine;
}

Result<void> setup_desktop(App& app) {
    Desktop::Hooks hooks;
    hooks.trusted_view = trusted_view;
    hooks.publish = [state = app.state.get()](const std::string& label, const std::string& event, Json payload) {
        bus_publish(state->bus, label, event, std::move(payload));
    };
    hooks.quit = [] { on_exit_request(); };
    hooks.cloud = [cloud = app.cloud]() -> std::shared_ptr<CloudSession> { return cloud; };
    hooks.open_tab = [&app](const std::string& url) {
        if (auto r = app.browser->tabs.create_tab(url, true); !r) log_event("tabs", "could not open {}: {}", url, r.error());
    };
    app.desktop = std::make_unique<Desktop>(app.shell, app.ui, std::move(hooks));
    app.desktop->create_tray(app.context, (app.data_dir / "tray").string());
    app.desktop->register_shortcut();
    return {};
}

// ---- set-up: what the main page needs before its first paint, then the rest in idle steps ----

void answer_page_call(App& app, PageCall call, PageReply reply) {
    dispatch_command(*app.command_context, call.label, std::move(call.cmd), std::move(call.args), std::move(reply));
}

// The store, the shared state, the command road and the local engine's state: everything the
// main window's page reaches while it loads. Its calls wait until the command table exists.
void setup_core(App& app) {
    app.ui_root = choose_ui_root();
    app.data_dir = choose_data_dir(app.context, app.ui_root);

    auto opened = open_store(app.runtime.executor(), StoreOpenOptions{app.data_dir, earlier_store_config_home(),
                                                                       std::make_shared<KeychainVault>()});
    app.store = std::move(opened.store);
    app.store_writer = std::move(opened.writer);
    app.state = std::make_unique<AppState>(app.ui_root, app.store, app.ui, app.views);
    app.command_context = std::make_unique<CommandContext>(*app.state, app.runtime, app.commands, access_grants());
    // Before its first user: the children stop after the services that started them.
    app.services.push_coroutine(
        "the child processes", [&children = app.children] { return children.stop_all(); },
        kChildStopGrace + std::chrono::seconds(1));
    // The engine's state comes before any window and any command.
    app.local_engine = make_local_engine(app);
    // Its tasks first, then the server (its children are reaped with the others, after it).
    app.services.push("the local engine", [engine = app.local_engine.get()] {
        engine->tasks.cancel_all();
        engine->tasks.wait_all(std::chrono::seconds(2));
        stop_local_engine_at_exit(*engine);
    });
    app.shell.set_page_call_handler([&app](PageCall call, PageReply reply) {
        if (!app.commands_ready) {
            app.early_calls.emplace_back(std::move(call), std::move(reply));
            return;
        }
        answer_page_call(app, std::move(call), std::move(reply));
    });
}

void load_side_panel_once_painted(App& app);

Result<void> create_main_window(App& app) {
    WindowSpec main;
    main.label = "main";
    main.title = app.context.product_name;
    main.width = 1360;
    main.height = 900;
    main.min_width = 900;
    main.min_height = 560;
    main.view = trusted_view("main", "ql://localhost/app/renderer/shell.html");
    // The side panel's page loads once the main page has been painted: until then it would take
    // the processor from the page the person sees first.
    main.view.on_event = [](const ViewEvent& e) {
        drop_page_requests("main", e);
        if (!g_app || g_app->main_painted) return;
        if (e.kind == ViewEvent::Kind::load_finished || e.kind == ViewEvent::Kind::load_failed ||
            e.kind == ViewEvent::Kind::crashed)
            g_app->shell.after_next_paint("main", [] {
                if (!g_app || g_app->main_painted) return;
                g_app->main_painted = true;
                load_side_panel_once_painted(*g_app);
            });
    };
    // The tab views and the side panel go with it, and with the side panel the live voice
    // sessions its page started. Closing it ends the program whatever other window is open: a
    // program left with only its settings window could never show a main window again.
    main.on_destroyed = [] {
        if (!g_app) return;
        if (g_app->tab_host) g_app->tab_host->forget_views();
        stop_page_sessions(g_app->avatar_sessions);
        on_exit_request();
    };
    // The shell's shortcuts, whichever of its views has the keyboard.
    main.on_key = [](const KeyPress& key) {
        if (!g_app || !g_app->browser) return false;
        const auto command = shell_shortcut(key);
        if (!command) return false;
        // The address bar is in the shell page: the keyboard goes there first.
        if (*command == "focus-address") g_app->shell.focus_view("main");
        auto open_settings = [] {
            if (g_app->desktop) g_app->desktop->open_options_window(std::nullopt);
        };
        if (auto r = shell_run_command(*g_app->browser, *command, open_settings); !r)
            log_event("tabs", "the shortcut for {} failed: {}", *command, r.error());
        return true;
    };
    if (auto r = app.shell.create_window(main); !r) return r;
    if (!app.shell.has_window("main")) {
        std::fputs("main window exists immediately after build\n", stderr);
        std::abort();
    }
    return {};
}

// The HTTP client and what uses it besides the brain: the pages' fetch and the platform
// commands, the MCP servers' connections, the script helper and the workflow runs' services.
Result<void> setup_services(App& app) {
    auto http = HttpClient::create();
    if (!http) return fail("The HTTP client could not be created: " + http.error());
    app.http = std::move(*http);
    app.fetch = std::make_unique<HttpFetch>(app.http, app.runtime.executor());
    app.windows = std::make_unique<ShellWindows>(app.shell);
    add_platform_commands(app.command_context->platform,
                          PlatformServices{app.opener, app.clipboard, *app.windows, *app.fetch});
    app.mcp = McpManager::create(app.runtime.executor(), app.http, app.children);
    // No server process outlives the program.
    app.services.push("the MCP servers", [mcp = app.mcp.get()] { mcp->shut_down(); });
    app.scripts = std::make_unique<ScriptClient>(app.runtime.executor(), app.children);
    app.workflow_services = std::make_unique<GraphRunServices>(GraphRunServices{*app.scripts, &app.notifier});
    return {};
}

// The cloud link, the brain and the services it reaches: the screen and folder shares and the
// live voice sessions. The brain's start-up runs once the tools and commands exist.
Result<void> setup_brain(App& app) {
    app.cloud = std::make_shared<CloudAccount>(*app.state, app.runtime, app.http, cloud_timings());
    // After the brain's tasks (pushed below), before the last store save.
    app.services.push("the cloud link", [cloud = app.cloud.get()] { cloud->stop(std::chrono::seconds(2)); });
    BrainServices services;
    services.remote = app.cloud;
    services.cloud_link = app.cloud;
    services.bridge = std::make_shared<BridgeClient>();
    services.mcp = app.mcp;
    services.tools = std::make_shared<ProgramAgentTools>();
    services.run_chat_graph = chat_graph_runner(*app.workflow_services);
    services.workflow_messages = workflow_panel_messages(*app.workflow_services);
    services.workflows = std::make_shared<ProgramWorkflowTriggers>(*app.workflow_services);
    services.port_router = run_port_router;
    services.run_long_task = spawn_long_task;
    // The brain it asks through is the one built below; a viewer's offer arrives only once the
    // cloud is attached to it. Stopped after the brain's tasks (pushed below).
    app.screen_share = make_brain_screen_share(app.runtime, [&app] { return app.brain; });
    services.screen_share = app.screen_share;
    fill_screen_share_hooks(app.cloud->shares, app.screen_share);
    app.services.push("the screen share", [screen = app.screen_share.get()] { screen->stop(std::chrono::seconds(2)); });
    services.remember_page = [](std::shared_ptr<Brain> brain) {
        return remember_page(*brain->memory, brain->app, load_settings(*brain->app.store));
    };
    app.brain = std::make_shared<Brain>(*app.state, app.runtime, std::move(services), app.http, provider_endpoints(),
                                        ProviderTimings{}, app.cloud->token_fn());
    app.brain->data_dir = app.data_dir;
    app.brain->cloud->desktop.with([&app](CloudDesktop& desktop) {
        desktop.notifier = &app.notifier;
        desktop.dialogs = &app.dialogs;
        desktop.show_main_window = [&app] { app.ui.post([&app] { app.shell.show_window_unfocused("main"); }); };
#ifdef VELMORA_TEST_HOOK
        // Whole-program tests see questions refused by silence without waiting minutes, and
        // rings kept apart by more than the time a loaded machine may take between two.
        if (const char* v = g_getenv("VELMORA_TEST_APPROVAL_DEADLINE_MS"); v && *v)
            desktop.approval_deadline = std::chrono::milliseconds(std::atoi(v));
        if (const char* v = g_getenv("VELMORA_TEST_RING_GAP_MS"); v && *v)
            desktop.limits.ring_gap = std::chrono::milliseconds(std::atoi(v));
#endif
    });
    app.shares = make_brain_shares(app.runtime, *app.store, app.brain);
    // Stopped after the brain's tasks (pushed below), before the cloud link; the cloud reaches it
    // only through the hooks.
    app.services.push("the folder shares", [shares = app.shares.get()] { shares->stop(std::chrono::seconds(2)); });
    fill_share_hooks(app.cloud->shares, app.shares);
    app.cloud->attach(app.brain);
    // Every brain event passes the mirror; it sends nothing while none is attached to the link.
    app.brain->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& mirror) {
        mirror = std::make_shared<CloudLinkMirror>(*app.brain->cloud_link);
    });
    app.brain->cloud_prices->set_access(CloudAccess{
        [store = app.store] { return cloud_token_base(*store).value_or(std::string(kBuiltinCloudBaseUrl)); },
        app.cloud->token_fn()});
    app.services.push("the brain's tasks", [brain = app.brain.get()] {
        brain->tasks.cancel_all();
        // A task that waits on the GTK thread cannot end while it waits here; the runtime's
        // shutdown then drops what is left.
        if (!brain->tasks.wait_all(std::chrono::seconds(2)))
            log_event("app", "{} of the brain's tasks did not end in time", brain->tasks.running());
    });
    app.command_context->set_port_brain(app.brain);
    app.avatar_live = std::make_unique<AvatarLive>(
        app.runtime.executor(), app.avatar_sessions, app.brain->providers,
        [store = app.store] { return store->store_get("settings"); },
        [state = app.state.get()](Json payload) {
            emit_direct(state->bus, "sidebar", "avatar-live-event", std::move(payload));
        });
    app.services.push("the live voice sessions", [live = app.avatar_live.get()] {
        live->tasks.cancel_all();
        live->tasks.wait_all(std::chrono::seconds(1));
    });
    return {};
}

// The main window's other views: the side panel (blank until the main page has been painted)
// and the eight tab views, then the browser on them.
Result<void> setup_views(App& app) {
    ViewSpec sidebar = trusted_view("sidebar", "about:blank");
    // The microphone button of the side panel; no other view records.
    sidebar.user_media = [](const UserMediaAsk& ask) { return may_record_audio(ask.label, ask.url, ask.audio, ask.video); };
    // A new page (a reload, another address) or a crashed one can no longer reach the live voice
    // sessions the old page started: they stop, so no paid connection stays open unseen.
    sidebar.on_event = [](const ViewEvent& e) {
        drop_page_requests("sidebar", e);
        if (g_app && page_gone(e)) stop_page_sessions(g_app->avatar_sessions);
    };
    if (auto r = app.shell.add_child_view("main", sidebar, Rect{0, 88, 380, 760}); !r) return r;
    TabViewHooks tab_hooks;
    tab_hooks.on_event = [](int slot, const ViewEvent& e) {
        if (g_app && g_app->browser) g_app->browser->loads.on_tab_view_event(slot, e);
    };
    tab_hooks.open_window = [](int slot, const std::string& url) -> std::optional<std::string> {
        if (!g_app || !g_app->browser) return std::nullopt;
        return g_app->browser->loads.open_window(slot, url);
    };
    // A chosen item becomes a message the side panel sends, as if typed there.
    tab_hooks.context_menu = [](const ContextMenuAsk& ask) -> std::vector<ContextMenuEntry> {
        if (!g_app || !g_app->store) return {};
        return tab_context_menu(*g_app->store, ask, [](const std::string& text) {
            if (!g_app || !g_app->state) return;
            bus_publish(g_app->state->bus, "sidebar", "app-command", Json("ask:" + text));
        });
    };
    if (auto r = add_tab_views(app.shell, "main", std::move(tab_hooks)); !r) return r;
    setup_browser(app);
    load_side_panel_once_painted(app);
    return {};
}

// The tools and the commands, bound to the services they act on, then the brain's start-up.
// The page calls that came while the steps ran are answered from here on, in their order.
Result<void> setup_tables(App& app) {
    set_tool_registry(*app.brain,
                      build_tool_registry(ToolOwners{*app.state, *app.browser, app.brain, ToolTimings{}, app.runtime,
                                                     app.clipboard, program_system_gate(app.system_gate, app.brain),
                                                     app.mcp}));
    app.commands = build_command_table(CommandOwners{*app.store, *app.browser, *app.desktop, app.avatar_sessions,
                                                     app.brain->providers, app.clipboard, app.avatar_live.get(),
                                                     app.cloud, app.local_engine, app.shares});
    add_program_test_ops(TestOpsDeps{app.shell, *app.desktop, *app.state, *app.browser, *app.command_context,
                                     app.runtime, app.brain, app.system_gate, app.dialogs});
    // Last, so that a failed set-up never leaves the writer a sink over a state that goes first.
    app.store_writer->set_events(std::make_shared<PageStorageEvents>(*app.state));
    app.brain->tasks.spawn("start-up", brain_startup(app.brain));
    app.commands_ready = true;
    auto early = std::move(app.early_calls);
    app.early_calls.clear();
    for (auto& [call, reply] : early) answer_page_call(app, std::move(call), std::move(reply));
    start_test_hook(app.shell, on_exit_request);
    return {};
}

// In set-up order; each runs in an idle callback of its own, so the main loop serves the main
// page's loads and paints in between.
constexpr Result<void> (*kIdleSetupSteps[])(App&) = {setup_services, setup_brain, setup_views, setup_desktop,
                                                     setup_tables};

// Should the main page never report its load (a page that hangs), the side panel does not wait
// for it longer than this once the views exist.
constexpr guint kSidePanelWaitSeconds = 3;

// The side panel's page, loaded once.
void load_side_panel(App& app) {
    if (app.side_panel_loading || !app.shell.has_view("sidebar")) return;
    if (app.side_panel_timer) g_source_remove(std::exchange(app.side_panel_timer, 0));
    app.side_panel_loading = true;
    app.shell.load_url("sidebar", "ql://localhost/app/sidepanel.html");
}

void load_side_panel_once_painted(App& app) {
    if (app.main_painted) return load_side_panel(app);
    if (app.side_panel_timer || app.side_panel_loading || !app.shell.has_view("sidebar")) return;
    app.side_panel_timer = g_timeout_add_seconds(kSidePanelWaitSeconds, [](gpointer) -> gboolean {
        if (g_app) {
            g_app->side_panel_timer = 0;
            load_side_panel(*g_app);
        }
        return G_SOURCE_REMOVE;
    }, nullptr);
}

void stop_failed_setup(App& app);

// Runs the idle steps one a turn of the main loop. An exit request during them stops what has
// started (its services are on the stack) and no later step runs; a failed step ends the
// program as a failed set-up.
gboolean run_idle_setup_step(gpointer);

void start_idle_setup() {
#ifdef VELMORA_TEST_HOOK
    // Whole-program tests hold the steps back, so the main page's first calls come before the
    // command table exists.
    if (const char* v = g_getenv("VELMORA_TEST_SETUP_DELAY_MS"); v && *v) {
        // Said once the exit signals are handled, so a test knows when it may send one.
        log_event("app", "set-up held back for {} ms", std::atoi(v));
        g_timeout_add(static_cast<guint>(std::atoi(v)), [](gpointer) -> gboolean {
            g_idle_add(run_idle_setup_step, nullptr);
            return G_SOURCE_REMOVE;
        }, nullptr);
        return;
    }
#endif
    g_idle_add(run_idle_setup_step, nullptr);
}

gboolean run_idle_setup_step(gpointer) {
    if (!g_app || g_app->exiting) return G_SOURCE_REMOVE;
    App& app = *g_app;
    if (auto r = kIdleSetupSteps[app.setup_step](app); !r) {
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
        app.exiting = true;
        app.exit_status = 1;
        stop_failed_setup(app);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    return ++app.setup_step < std::size(kIdleSetupSteps) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void on_second_instance() {
    if (g_app) g_app->shell.present_window("main");
}

// One step of the way out: a step that throws is logged and the steps after it run all the
// same, so the last store save is never skipped.
template <class Step>
void exit_step(const char* what, Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        log_event("app", "{} failed at exit: {}", what, e.what());
    } catch (...) {
        log_event("app", "{} failed at exit", what);
    }
}

// Exit cleanup: the services stop in the reverse of their set-up order (the live voice sessions'
// and the brain's tasks cancelled and awaited, the MCP servers and every other child process
// still registered stopped; the local engine's tasks ended, then its server killed and the pid
// file removed by its rule). The store writer stops next: its saves publish on the store's
// change channel, whose listeners are coroutines the runtime is about to drop. Then the runtime
// stops the threads outside it that wake its coroutines (every HTTP client's network thread,
// whose open requests end while the workers still run), then its workers, and drops its other
// tasks, so none writes the store after its last save or outlives the state it uses; then the
// "local" area is written.
void on_run_exit(App& app) {
    exit_step("stopping the services", [&] { app.services.stop_all(); });
    exit_step("stopping the store writer", [&] {
        if (app.store_writer) app.store_writer->stop();
    });
    exit_step("stopping the runtime", [&] { app.runtime.shutdown(); });
    // Changes of the last 120 ms, and those made while the tasks ended, may not be in the file yet.
    exit_step("the last store save", [&] {
        if (app.store) store_flush(*app.store);
    });
}

// A set-up that failed half-way: what it had started stops as at exit, then the store writer and
// the runtime. Nothing is saved: the program ends without having run.
void stop_failed_setup(App& app) {
    exit_step("stopping the services", [&] { app.services.stop_all(); });
    exit_step("stopping the store writer", [&] {
        if (app.store_writer) app.store_writer->stop();
    });
    exit_step("stopping the runtime", [&] { app.runtime.shutdown(); });
}

// The exit request: the last window closed or the program asked to quit. Never held back.
void on_exit_request() {
    if (!g_app || g_app->exiting) return;
    g_app->exiting = true;
    on_run_exit(*g_app);
    gtk_main_quit();
}

}  // namespace

int run(int argc, char** argv) {
    set_program_heap_options();
    // A child or peer that closes its end of a pipe or socket must show up as EPIPE on the
    // write, not end the program. Children get the default back when they start.
    ::signal(SIGPIPE, SIG_IGN);
    gtk_init(&argc, &argv);
    App app(build_context_on_thread());
    g_app = &app;

    SingleInstance instance(app.context.identifier);
    if (instance.acquire(on_second_instance) == InstanceRole::secondary) return 0;

    register_uri_scheme("ql", [](const SchemeRequest& req, SchemeResponder responder) {
        serve_ql_request(g_app->runtime, g_app->ui, g_app->ui_root, g_app->store.get(), g_app->cloud, req,
                         std::move(responder));
    });

    setup_core(app);
    if (auto r = create_main_window(app); !r) {
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
        stop_failed_setup(app);
        return 1;
    }
    app.shell.set_last_window_closed(on_exit_request);
    // Logout, shutdown and Ctrl+C end the program as its own Quit does, so the last changes are
    // saved. GLib reads the signals on the main loop; no handler does work inside the signal.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signal_number, [](gpointer) -> gboolean {
            on_exit_request();
            return G_SOURCE_CONTINUE;
        }, nullptr);
    start_idle_setup();
    gtk_main();
    // Tasks may still hold the program's state: end them before that state goes.
    app.runtime.shutdown();
    if (app.side_panel_timer) g_source_remove(app.side_panel_timer);
    g_app = nullptr;
    return app.exit_status;
}

}  // namespace velmora
