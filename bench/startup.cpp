// Start-up and IPC cost of the program against a bare WebKitGTK window doing the same.
// Run inside tests/harness/with-session, from the test build (it drives the program through
// the test hook):  tests/harness/with-session build/test/bench/bench_startup build/test/src/ai-velmora
//
// Prints three lines:
//   startup ratio <program first paint / bare first paint> (goal <= 1.3)
//   ipc ratio <program round trip / bare script-message round trip> (goal <= 1.2)
//   rss_mb <resident memory of the native process after start> (goal <= 40)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using velmora::Json;

namespace {

constexpr int kRoundTrips = 500;
constexpr int kRuns = 3;

// Measures the same way in both cases: the page has loaded and the next animation frame ran.
const char* kPaintProbe =
    "if (location.protocol === 'about:' || document.readyState !== 'complete') return false;"
    "return await new Promise(r => requestAnimationFrame(() => r(true)));";

std::string ipc_probe(const std::string& call) {
    return "const t0 = performance.now(); for (let i = 0; i < " + std::to_string(kRoundTrips) + "; ++i) { await " + call +
           "; } return (performance.now() - t0) / " + std::to_string(kRoundTrips) + ";";
}

double rss_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// ---- bare mode: a plain WebKitGTK window that loads the page and answers the same probes ----

struct Bare {
    WebKitWebView* view;
    double start_ms;
};

double mono_ms() { return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count(); }

int run_bare(const std::string& page, double start_ms) {
    gtk_init(nullptr, nullptr);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::bench",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply, gpointer) {
                         JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(v), "{\"ok\":true,\"value\":\"1.3.0\"}");
                         webkit_script_message_reply_return_value(reply, answer);
                         g_object_unref(answer);
                         return TRUE;
                     }),
                     nullptr);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1360, 900);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_widget_show_all(win);
    static Bare bare{view, start_ms};
    webkit_web_view_load_uri(view, ("file://" + page).c_str());
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                         if (e != WEBKIT_LOAD_FINISHED) return;
                         webkit_web_view_call_async_javascript_function(
                             v, kPaintProbe, -1, nullptr, nullptr, nullptr, nullptr,
                             +[](GObject* src, GAsyncResult* res, gpointer) {
                                 JSCValue* r = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
                                 if (r) g_object_unref(r);
                                 std::printf("paint %.1f\n", mono_ms() - bare.start_ms);
                                 std::printf("rss %.1f\n", rss_of(::getpid()));
                                 const std::string probe = ipc_probe("window.webkit.messageHandlers.bench.postMessage({cmd:'x'})");
                                 webkit_web_view_call_async_javascript_function(
                                     WEBKIT_WEB_VIEW(src), probe.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                     +[](GObject* s2, GAsyncResult* r2, gpointer) {
                                         JSCValue* per = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(s2), r2, nullptr);
                                         std::printf("ipc %.4f\n", per ? jsc_value_to_double(per) : -1.0);
                                         std::fflush(stdout);
                                         gtk_main_quit();
                                     },
                                     nullptr);
                             },
                             nullptr);
                     }),
                     nullptr);
    gtk_main();
    return 0;
}

// ---- program mode: the real program through its test hook ----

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
};

struct ProgramRun {
    double paint_ms = -1;
    double ipc_ms = -1;
    double rss_mb = -1;
};

ProgramRun run_program(const std::string& program) {
    ProgramRun out;
    const fs::path home = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "data");
    const std::string sock = (home / "hook.sock").string();
    const double start = mono_ms();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
        ::setenv("VELMORA_TEST_HOOK_SOCKET", sock.c_str(), 1);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::execl(program.c_str(), program.c_str(), nullptr);
        ::_exit(127);
    }
    Hook hook;
    for (int i = 0; i < 2000 && hook.fd < 0; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) hook.fd = fd;
        else ::close(fd), std::this_thread::sleep_for(2ms);
    }
    if (hook.fd >= 0) {
        for (int i = 0; i < 5000; ++i) {
            Json r = hook.ask(Json{{"op", "eval"}, {"label", "main"}, {"script", kPaintProbe}});
            if (r.is_object() && r.value("value", false) == true) {
                out.paint_ms = mono_ms() - start;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        out.rss_mb = rss_of(pid);
        Json r = hook.ask(Json{{"op", "eval"}, {"label", "main"},
                               {"script", ipc_probe("window.__VELMORA__.invoke('app_get_version')")}});
        if (r.is_object() && r["value"].is_number()) out.ipc_ms = r["value"].get<double>();
        hook.ask(Json{{"op", "quit"}});
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(home);
    return out;
}

ProgramRun run_bare_child(const std::string& self, const std::string& page) {
    ProgramRun out;
    int pipefd[2];
    if (::pipe(pipefd) != 0) return out;
    const double start = mono_ms();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        const std::string start_text = std::to_string(start);
        ::execl(self.c_str(), self.c_str(), "--bare", page.c_str(), start_text.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string text;
    char tmp[256];
    ssize_t n;
    while ((n = ::read(pipefd[0], tmp, sizeof tmp)) > 0) text.append(tmp, static_cast<size_t>(n));
    ::close(pipefd[0]);
    ::waitpid(pid, nullptr, 0);
    std::sscanf(text.c_str(), "paint %lf\nrss %lf\nipc %lf", &out.paint_ms, &out.rss_mb, &out.ipc_ms);
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--bare") return run_bare(argv[2], std::stod(argv[3]));
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <path to ai-velmora built with the test hook>\n", argv[0]);
        return 2;
    }
    const std::string page = (fs::path(VELMORA_SOURCE_ROOT) / "app" / "renderer" / "shell.html").string();
    std::vector<double> prog_paint, bare_paint, prog_ipc, bare_ipc, rss, bare_rss;
    for (int i = 0; i < kRuns; ++i) {
        const auto p = run_program(argv[1]);
        const auto b = run_bare_child(fs::canonical("/proc/self/exe").string(), page);
        prog_paint.push_back(p.paint_ms);
        bare_paint.push_back(b.paint_ms);
        prog_ipc.push_back(p.ipc_ms);
        bare_ipc.push_back(b.ipc_ms);
        rss.push_back(p.rss_mb);
        bare_rss.push_back(b.rss_mb);
    }
    std::printf("startup ratio %.2f (program %.0f ms, bare WebKitGTK %.0f ms; goal <= 1.3)\n",
                median(prog_paint) / median(bare_paint), median(prog_paint), median(bare_paint));
    std::printf("ipc ratio %.2f (program %.3f ms, bare script message %.3f ms; goal <= 1.2)\n",
                median(prog_ipc) / median(bare_ipc), median(prog_ipc), median(bare_ipc));
    std::printf("rss_mb %.1f (native process after start, bare WebKitGTK window %.1f; goal <= 40)\n", median(rss),
                median(bare_rss));
    return 0;
}
