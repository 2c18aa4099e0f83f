// Start-up, IPC and memory of the program against a bare WebKitGTK window doing the same.
// Run inside tests/harness/with-session, from the test build (it drives the program through
// the test hook):  tests/harness/with-session build/test/bench/bench_startup build/test/src/ai-velmora
//
// Each run starts the program alone and measures its first paint, then a bare window with the
// same web views (memory and idle round trips, the two side by side), then a bare window alone
// for its first paint; five such runs. The bare windows have the live views the program has at
// that moment: for the first paint the pages the program had begun to load before it painted, for
// memory the pages it shows once its first tab is complete, each live view at the program's place
// and size for it; its other views stay on about:blank without a web process, as the program's
// unused tab slots do.
// Prints five lines, each ratio the median of the runs' ratios, and a table row of each:
//   startup ratio        program first paint / bare first paint (goal <= 1.1)
//   ipc ratio            round trip once the first tab has loaded and the program is idle, in
//                        blocks taken in turn from the program and the bare window (goal <= 1.2)
//   ipc early ratio      the same during the first second after paint (no goal: start-up work)
//   memory ratio         private memory of all processes 10 s after the first tab is complete
//                        (goal <= 1.05); shared apart
//   storage_set ratio    storage_set of 512 KB / app_get_version carrying the same 512 KB
//                        (goal <= 1.1)
// The bare window answers with the same JSON text the program's road carries both ways: the
// page sends JSON.stringify of the call and parses the answer's text; the native side parses the
// call's text and serialises its answer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "util/json.hpp"
#include "bench_support.hpp"
#include "source_root.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using velmora::Json;

namespace {

constexpr int kRuns = 5;
constexpr int kBlock = 100;    // round trips in one block
constexpr int kBlocks = 6;     // idle blocks of each side, taken in turn
constexpr double kEarlyMs = 1000;
constexpr auto kMemoryAfter = seconds(10);

// Measures the same way in both cases: the page has loaded and the next animation frame ran.
const char* kPaintProbe =
    "if (location.protocol === 'about:' || document.readyState !== 'complete') return false;"
    "return await new Promise(r => requestAnimationFrame(() => r(true)));";

// Mean milliseconds of `n` calls made one after another.
std::string block_probe(const std::string& call, int n) {
    return "const t0 = performance.now(); for (let i = 0; i < " + std::to_string(n) + "; ++i) { await " + call +
           "; } return (performance.now() - t0) / " + std::to_string(n) + ";";
}

// Blocks of calls until `ms` have passed since the probe began: the mean of all of them.
std::string early_probe(const std::string& call) {
    return "const t0 = performance.now(); let n = 0; while (performance.now() - t0 < " + std::to_string(kEarlyMs) +
           ") { await " + call + "; ++n; } return (performance.now() - t0) / n;";
}

const char* kProgramCall = "window.__VELMORA__.invoke('app_get_version')";
const char* kBareCall =
    "window.webkit.messageHandlers.bench.postMessage(JSON.stringify({key:'0123456789abcdef0123456789abcdef',"
    "cmd:'app_get_version',args:{}})).then(a => JSON.parse(a))";

double mono_ms() { return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count(); }

// ---- memory of a process and all it started -------------------------------------------------

struct Memory {
    double private_mb = 0;
    double shared_mb = 0;
    int processes = 0;
};

Memory tree_memory(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream stat(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        children.emplace(ppid, std::stoi(name));
    }
    Memory m;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        auto [b, e] = children.equal_range(pid);
        for (auto it = b; it != e; ++it) todo.push_back(it->second);
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        bool any = false;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string key;
            double kb = 0;
            fields >> key >> kb;
            if (key == "Private_Clean:" || key == "Private_Dirty:") m.private_mb += kb / 1024, any = true;
            if (key == "Shared_Clean:" || key == "Shared_Dirty:") m.shared_mb += kb / 1024, any = true;
        }
        m.processes += any;
    }
    return m;
}

// ---- bare mode: a plain WebKitGTK window with as many web views, driven over stdin/stdout ----

struct Bare {
    WebKitWebView* view = nullptr;
    double start_ms = 0;
    GIOChannel* input = nullptr;
};
Bare bare;

void bare_run(const std::string& script, const char* label) {
    auto* tag = g_strdup(label);
    webkit_web_view_call_async_javascript_function(
        bare.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
            std::printf("%s %.4f\n", static_cast<char*>(data), v ? jsc_value_to_double(v) : -1.0);
            std::fflush(stdout);
            if (v) g_object_unref(v);
            g_free(data);
        },
        tag);
}

gboolean bare_command(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* line = nullptr;
    if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL || !line) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    const std::string cmd = g_strstrip(line);
    g_free(line);
    if (cmd == "ipc") bare_run(block_probe(kBareCall, kBlock), "ipc");
    else if (cmd == "quit") gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

// A live view as the driver hands it over: "x,y,w,h|url" ("|url" for the main view).
struct Place {
    int x = 0, y = 0, w = 1, h = 1;
    std::string url;
};

Place parse_place(const std::string& arg) {
    Place p;
    const size_t bar = arg.find('|');
    if (bar == std::string::npos) {
        p.url = arg;
        return p;
    }
    p.url = arg.substr(bar + 1);
    std::sscanf(arg.substr(0, bar).c_str(), "%d,%d,%d,%d", &p.x, &p.y, &p.w, &p.h);
    return p;
}

// `urls` are the live views' pages, the first the one that is measured; the other views of the
// `views` never load anything, so they have no web process.
int run_bare(double start_ms, int views, const std::vector<std::string>& urls) {
    gtk_init(nullptr, nullptr);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::bench",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply, gpointer) {
                         gchar* text = jsc_value_to_string(v);
                         auto call = velmora::parse_json(text ? text : "");
                         g_free(text);
                         const std::string answer =
                             velmora::dump_json(Json{{"ok", call.has_value()}, {"value", "1.3.0"}});
                         JSCValue* value = jsc_value_new_string(jsc_value_get_context(v), answer.c_str());
                         webkit_script_message_reply_return_value(reply, value);
                         g_object_unref(value);
                         return TRUE;
                     }),
                     nullptr);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1360, 900);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(win), overlay);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    for (int i = 1; i < std::max<int>(views, static_cast<int>(urls.size())); ++i) {
        GtkWidget* extra = webkit_web_view_new();
        const Place place = static_cast<size_t>(i) < urls.size() ? parse_place(urls[i]) : Place{};
        gtk_widget_set_size_request(extra, std::max(1, place.w), std::max(1, place.h));
        gtk_widget_set_margin_start(extra, place.x);
        gtk_widget_set_margin_top(extra, place.y);
        gtk_widget_set_halign(extra, GTK_ALIGN_START);
        gtk_widget_set_valign(extra, GTK_ALIGN_START);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), extra);
        if (static_cast<size_t>(i) < urls.size()) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(extra), place.url.c_str());
    }
    gtk_widget_show_all(win);
    bare.view = view;
    bare.start_ms = start_ms;
    webkit_web_view_load_uri(view, urls.empty() ? "about:blank" : parse_place(urls[0]).url.c_str());
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                         if (e != WEBKIT_LOAD_FINISHED) return;
                         webkit_web_view_call_async_javascript_function(
                             v, kPaintProbe, -1, nullptr, nullptr, nullptr, nullptr,
                             +[](GObject* src, GAsyncResult* res, gpointer) {
                                 JSCValue* r = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
                                 if (r) g_object_unref(r);
                                 std::printf("paint %.1f\n", mono_ms() - bare.start_ms);
                                 std::fflush(stdout);
                                 bare_run(early_probe(kBareCall), "early");
                             },
                             nullptr);
                     }),
                     nullptr);
    bare.input = g_io_channel_unix_new(0);
    g_io_add_watch(bare.input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), bare_command, nullptr);
    gtk_main();
    return 0;
}

// ---- the two sides as the driver sees them ----

struct Hook {
    int fd = -1;
    std::string buf;
    Json ask(const Json& req) {
        const std::string line = velmora::dump_json(req) + "\n";
        if (::write(fd, line.data(), line.size()) < 0) return nullptr;
        for (;;) {
            const size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                auto parsed = velmora::parse_json(buf.substr(0, nl));
                buf.erase(0, nl + 1);
                return parsed ? *parsed : Json(nullptr);
            }
            char tmp[4096];
            const ssize_t n = ::read(fd, tmp, sizeof tmp);
            if (n <= 0) return nullptr;
            buf.append(tmp, static_cast<size_t>(n));
        }
    }
    Json eval(const std::string& script) {
        Json r = ask(Json{{"op", "eval"}, {"label", "main"}, {"script", script}});
        return r.is_object() ? r.value("value", Json()) : Json();
    }
    double number(const std::string& script) {
        Json v = eval(script);
        return v.is_number() ? v.get<double>() : -1;
    }
};

struct Program {
    pid_t pid = -1;
    fs::path home;
    Hook hook;
    double paint_ms = -1;
    double early_ms = -1;
    double ready_at = 0;  // when the first tab was complete
    std::vector<std::string> live_at_paint;  // the pages of its views as it painted, main first
    std::vector<std::string> live_at_ready;  // and once its first tab was complete
    int views = 0;
};

// A page of the program as the bare window loads it: its own scheme's files from the checkout.
std::string bare_url(const std::string& url) {
    const std::string own = "ql://localhost/";
    if (url.rfind(own, 0) != 0) return url;
    std::string path = url.substr(own.size());
    path = path.substr(0, path.find_first_of("?#"));
    return "file://" + (fs::path(VELMORA_SOURCE_ROOT) / path).string();
}

// The pages the program's views show now (main first), and how many views it has.
// `before_ms`: only pages whose load began before that moment (the epoch in milliseconds, as a
// page's performance.timeOrigin counts); 0 takes every live page.
std::vector<std::string> live_pages(Hook& hook, int& views, double before_ms = 0) {
    Json labels = hook.ask(Json{{"op", "labels"}});
    std::vector<std::string> pages;
    views = 0;
    if (!labels.is_object() || !labels["value"].is_array()) return pages;
    std::vector<std::string> names = labels["value"].get<std::vector<std::string>>();
    views = static_cast<int>(names.size());
    std::stable_partition(names.begin(), names.end(), [](const std::string& l) { return l == "main"; });
    for (const auto& label : names) {
        Json url = hook.ask(Json{{"op", "url"}, {"label", label}});
        if (!url.is_object() || !url["value"].is_string()) continue;
        const std::string u = url["value"].get<std::string>();
        if (u.empty() || u.rfind("about:", 0) == 0) continue;
        if (before_ms > 0 && label != "main") {
            Json began = hook.ask(Json{{"op", "eval"}, {"label", label}, {"script", "return performance.timeOrigin;"}});
            if (began.is_object() && began["value"].is_number() && began["value"].get<double>() >= before_ms) continue;
        }
        // The other live views keep the program's place and size in the bare window: a page
        // drawn at one pixel costs its process far less than the same page at full size.
        std::string place;
        if (label != "main") {
            Json r = hook.ask(Json{{"op", "rect"}, {"label", label}});
            if (r.is_object() && r["value"].is_object())
                place = std::to_string(r["value"].value("x", 0)) + "," + std::to_string(r["value"].value("y", 0)) + "," +
                        std::to_string(r["value"].value("w", 1)) + "," + std::to_string(r["value"].value("h", 1));
        }
        pages.push_back(place + "|" + bare_url(u));
    }
    return pages;
}

bool start_program(const std::string& path, Program& p) {
    p.home = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    fs::remove_all(p.home);
    fs::create_directories(p.home / "data");
    const std::string sock = (p.home / "hook.sock").string();
    const double start = mono_ms();
    p.pid = ::fork();
    if (p.pid == 0) {
        ::setenv("XDG_DATA_HOME", (p.home / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", p.home.c_str(), 1);
        ::setenv("VELMORA_TEST_HOOK_SOCKET", sock.c_str(), 1);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::execl(path.c_str(), path.c_str(), nullptr);
        ::_exit(127);
    }
    for (int i = 0; i < 5000 && p.hook.fd < 0; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) p.hook.fd = fd;
        else ::close(fd), std::this_thread::sleep_for(2ms);
    }
    if (p.hook.fd < 0) return false;
    for (int i = 0; i < 10000; ++i) {
        // The moment of the paint on the pages' clock, so that a page the program began to
        // load only after it is not counted as loaded before it.
        const Json painted = p.hook.eval(std::string("const shown = await (async () => {") + kPaintProbe +
                                         "})(); return shown ? Date.now() : false;");
        if (painted.is_number()) {
            p.paint_ms = mono_ms() - start;
            p.live_at_paint = live_pages(p.hook, p.views, painted.get<double>());
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    if (p.paint_ms < 0) return false;
    p.early_ms = p.hook.number(early_probe(kProgramCall));
    // The first tab has loaded when the strip says no tab is loading.
    for (int i = 0; i < 3000; ++i) {
        Json done = p.hook.eval(
            "const t = await window.__VELMORA__.invoke('tabs_query', {info: {}});"
            "return Array.isArray(t) && t.length > 0 && t.every(x => !x.loading);");
        if (done == true) {
            p.ready_at = mono_ms();
            p.live_at_ready = live_pages(p.hook, p.views);
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void stop_program(Program& p) {
    if (p.hook.fd >= 0) p.hook.ask(Json{{"op", "quit"}});
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(p.pid, nullptr, WNOHANG) == p.pid) {
            p.pid = -1;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (p.pid > 0) ::kill(p.pid, SIGKILL), ::waitpid(p.pid, nullptr, 0);
    if (p.hook.fd >= 0) ::close(p.hook.fd);
    fs::remove_all(p.home);
}

struct BareChild {
    pid_t pid = -1;
    int to = -1;
    FILE* from = nullptr;
    double paint_ms = -1;
    double early_ms = -1;
    double painted_at = 0;

    bool read(const char* key, double& out) {
        char name[32];
        double value;
        while (std::fscanf(from, "%31s %lf", name, &value) == 2) {
            if (std::strcmp(name, key) == 0) {
                out = value;
                return true;
            }
        }
        return false;
    }
    double ipc_block() {
        (void)!::write(to, "ipc\n", 4);
        double v = -1;
        read("ipc", v);
        return v;
    }
};

bool start_bare(const std::string& self, const std::vector<std::string>& urls, int views, BareChild& b) {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return false;
    const double start = mono_ms();
    b.pid = ::fork();
    if (b.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        std::vector<std::string> args{self, "--bare", std::to_string(start), std::to_string(views)};
        args.insert(args.end(), urls.begin(), urls.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(self.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    b.to = in[1];
    b.from = ::fdopen(out[0], "r");
    if (!b.read("paint", b.paint_ms)) return false;
    b.painted_at = mono_ms();
    return b.read("early", b.early_ms);
}

void stop_bare(BareChild& b) {
    if (b.to >= 0) (void)!::write(b.to, "quit\n", 5), ::close(b.to);
    if (b.from) std::fclose(b.from);
    if (b.pid > 0) ::waitpid(b.pid, nullptr, 0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

void wait_until(double at_ms) {
    const double left = at_ms - mono_ms();
    if (left > 0) std::this_thread::sleep_for(duration<double, std::milli>(left));
}

// Blocks of five storage_set calls of a 512 KB text and of five app_get_version calls carrying
// the same text, in the program's main page, in turn and each after a quiet moment: a call's
// cost includes what it leaves for the UI thread (the change event to the side panel), which
// the next call of its own block waits for. The text mixes ASCII with characters of two, three
// and four bytes, as stored conversations do. Answers the mean call of each block.
std::pair<std::vector<double>, std::vector<double>> large_calls(Hook& hook) {
    Json r = hook.eval(
        "const piece = 'Plain words, café, naïve, 日本語, 🙂 and more. ';"
        "let big = ''; while (big.length < 512 * 1024) big += piece; big = big.slice(0, 512 * 1024);"
        "const inv = window.__VELMORA__.invoke;"
        "const quiet = () => new Promise((r) => setTimeout(r, 300));"
        "await inv('storage_set', {area: 'local', items: {benchLarge: 'warm'}});"
        "await inv('app_get_version', {pad: 'warm'});"
        "const set = [], plain = [];"
        "for (let block = 0; block < 3; ++block) {"
        "  await quiet();"
        "  let t0 = performance.now();"
        "  for (let i = 0; i < 5; ++i) await inv('storage_set', {area: 'local', items: {benchLarge: big + block + i}});"
        "  set.push((performance.now() - t0) / 5);"
        "  await quiet();"
        "  t0 = performance.now();"
        "  for (let i = 0; i < 5; ++i) await inv('app_get_version', {pad: big + block + i});"
        "  plain.push((performance.now() - t0) / 5);"
        "}"
        "await inv('storage_remove', {area: 'local', keys: ['benchLarge']});"
        "return [set, plain];");
    std::pair<std::vector<double>, std::vector<double>> out;
    if (!r.is_array() || r.size() != 2) return out;
    for (const Json& v : r[0]) out.first.push_back(v.get<double>());
    for (const Json& v : r[1]) out.second.push_back(v.get<double>());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--bare")
        return run_bare(std::stod(argv[2]), std::stoi(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <path to ai-velmora built with the test hook>\n", argv[0]);
        return 2;
    }
    const std::string self = fs::canonical("/proc/self/exe").string();
    std::vector<double> prog_paint, bare_paint, prog_ipc, bare_ipc, prog_early, bare_early, prog_priv, bare_priv,
        prog_shared, bare_shared, set_ms, plain_ms;
    // Each run's own ratio, for the table.
    std::vector<double> paint_ratio, ipc_ratio, memory_ratio, set_ratio;
    size_t paint_live = 0, memory_live = 0;
    int views = 0;
    for (int run = 0; run < kRuns; ++run) {
        Program p;
        if (!start_program(argv[1], p)) {
            std::printf("startup: the program did not start and load its first tab\n");
            stop_program(p);
            return 1;
        }
        views = p.views;
        paint_live = p.live_at_paint.size();
        memory_live = p.live_at_ready.size();
        // Memory and the idle round trip beside a bare window with the same live pages.
        BareChild b;
        if (!start_bare(self, p.live_at_ready, views, b)) {
            std::printf("startup: the bare window did not start\n");
            stop_program(p);
            stop_bare(b);
            return 1;
        }
        prog_paint.push_back(p.paint_ms);
        prog_early.push_back(p.early_ms);
        // Both idle: a second of quiet, then blocks in turn so that the machine's load falls on both.
        std::this_thread::sleep_for(1s);
        std::vector<double> run_prog_ipc, run_bare_ipc;
        for (int i = 0; i < kBlocks; ++i) {
            run_prog_ipc.push_back(p.hook.number(block_probe(kProgramCall, kBlock)));
            run_bare_ipc.push_back(b.ipc_block());
        }
        prog_ipc.insert(prog_ipc.end(), run_prog_ipc.begin(), run_prog_ipc.end());
        bare_ipc.insert(bare_ipc.end(), run_bare_ipc.begin(), run_bare_ipc.end());
        ipc_ratio.push_back(median(run_prog_ipc) / median(run_bare_ipc));
        wait_until(p.ready_at + duration<double, std::milli>(kMemoryAfter).count());
        const Memory pm = tree_memory(p.pid);
        wait_until(b.painted_at + duration<double, std::milli>(kMemoryAfter).count());
        const Memory bm = tree_memory(b.pid);
        prog_priv.push_back(pm.private_mb);
        prog_shared.push_back(pm.shared_mb);
        bare_priv.push_back(bm.private_mb);
        bare_shared.push_back(bm.shared_mb);
        memory_ratio.push_back(pm.private_mb / bm.private_mb);
        const auto [set, plain] = large_calls(p.hook);
        set_ms.insert(set_ms.end(), set.begin(), set.end());
        plain_ms.insert(plain_ms.end(), plain.begin(), plain.end());
        if (!set.empty() && !plain.empty()) set_ratio.push_back(median(set) / median(plain));
        stop_bare(b);
        stop_program(p);

        // Then the bare window's first paint alone, as the program's was, with the pages the
        // program had begun to load when it painted.
        BareChild one;
        const bool started = start_bare(self, p.live_at_paint, views, one);
        stop_bare(one);
        if (!started) {
            std::printf("startup: the bare window did not start\n");
            return 1;
        }
        bare_paint.push_back(one.paint_ms);
        bare_early.push_back(one.early_ms);
        paint_ratio.push_back(p.paint_ms / one.paint_ms);
    }
    std::printf("startup ratio %.2f (first paint: program %.0f ms, bare WebKitGTK with %zu live of %d views %.0f ms; goal <= 1.1)\n",
                median(paint_ratio), median(prog_paint), paint_live, views, median(bare_paint));
    std::printf("ipc ratio %.2f (idle, first tab loaded: program %.3f ms, bare script message with the same JSON %.3f ms; goal <= 1.2)\n",
                median(ipc_ratio), median(prog_ipc), median(bare_ipc));
    std::printf("ipc early ratio %.2f (first second after paint: program %.3f ms, bare window %.3f ms)\n",
                median(prog_early) / median(bare_early), median(prog_early), median(bare_early));
    std::printf("memory ratio %.2f (private, all processes, 10 s after the first tab: program %.0f MB, bare window with %zu live of %d views %.0f MB; shared %.0f MB and %.0f MB; goal <= 1.05)\n",
                median(memory_ratio), median(prog_priv), memory_live, views, median(bare_priv),
                median(prog_shared), median(bare_shared));
    std::printf("storage_set ratio %.2f (512 KB: storage_set %.1f ms, app_get_version carrying it %.1f ms; goal <= 1.1)\n",
                median(set_ratio), median(set_ms), median(plain_ms));
    namespace bs = velmora::bench;
    bs::print_row("startup: first paint, program / bare with the same live views", paint_ratio, "<= 1.1");
    bs::print_row("startup: private memory, program / bare with the same live views", memory_ratio, "<= 1.05");
    bs::print_row("startup: storage_set 512 KB / app_get_version of the same bytes", set_ratio, "<= 1.1");
    bs::print_row("startup: idle round trip, program / bare", ipc_ratio, "<= 1.2");
    return 0;
}
