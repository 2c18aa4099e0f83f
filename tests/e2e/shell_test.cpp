// The real program under Xvfb: windows, web views, the ql scheme and the page API.
#include <cairo.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/mini_window_manager.hpp"
#include "support/program.hpp"

namespace velmora {
namespace {

using testing::Program;

struct StartedProgram : ::testing::Test {
    Program program;
    void SetUp() override {
        auto started = program.start();
        ASSERT_TRUE(started.has_value()) << started.error();
    }
};

TEST_F(StartedProgram, StartUpViewsHaveTheirPlacesAndPages) {
    // Once the shell page has loaded it lays the side panel and the first tab (the new-tab page)
    // over its own areas; the other tab views stay off-screen and blank.
    ASSERT_TRUE(program.wait_until("main", "return document.querySelectorAll('.tab').length === 1;").has_value());
    struct Case { std::string label; int x, y, w, h; std::string url; };
    std::vector<Case> cases = {
        {"main", 0, 0, 1360, 900, "ql://localhost/app/renderer/shell.html"},
        {"sidebar", 0, 88, 380, 812, "ql://localhost/app/sidepanel.html"},
        {"tab-0", 380, 88, 980, 812, "ql://localhost/newtab"},
    };
    for (int i = 1; i < 8; ++i) cases.push_back({"tab-" + std::to_string(i), -32000, -32000, 900, 700, "about:blank"});
    auto labels = program.request(Json{{"op", "labels"}});
    ASSERT_TRUE(labels.has_value()) << labels.error();
    EXPECT_EQ(labels->size(), cases.size());
    for (const auto& c : cases) {
        auto rect = program.request(Json{{"op", "rect"}, {"label", c.label}});
        ASSERT_TRUE(rect.has_value()) << c.label << ": " << rect.error();
        EXPECT_EQ(dump_json(*rect), dump_json(Json{{"x", c.x}, {"y", c.y}, {"w", c.w}, {"h", c.h}})) << c.label;
        auto url = program.request(Json{{"op", "url"}, {"label", c.label}});
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->get<std::string>(), c.url) << c.label;
    }
}

// A PNG of the test hook's snapshot, read back with cairo, which wrote it.
class Snapshot {
public:
    explicit Snapshot(const std::filesystem::path& png) : surface_(cairo_image_surface_create_from_png(png.c_str())) {}
    ~Snapshot() { cairo_surface_destroy(surface_); }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    // [r, g, b] of one pixel; the window is opaque, so no alpha to undo.
    Json rgb(int x, int y) const {
        cairo_surface_flush(surface_);
        const unsigned char* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        uint32_t p;
        std::memcpy(&p, row + 4 * x, 4);
        return Json::array({(p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff});
    }

private:
    cairo_surface_t* surface_;
};

TEST_F(StartedProgram, MainWindowSnapshotShowsWhatEachPageDraws) {
    ASSERT_TRUE(program.wait_until("main", "return document.querySelectorAll('.tab').length === 1;").has_value());
    ASSERT_TRUE(program.wait_until("tab-0", "return document.readyState === 'complete';").has_value());
    // A point near the top left of each view and the colour its page paints there.
    struct Sample { std::string label; int x, y; Json want; };
    std::vector<Sample> samples;
    for (const std::string label : {"main", "sidebar", "tab-0"}) {
        auto rect = program.request(Json{{"op", "rect"}, {"label", label}});
        ASSERT_TRUE(rect.has_value()) << label << ": " << rect.error();
        auto colour = program.eval(label, R"(
            for (let e = document.elementFromPoint(6, 6); e; e = e.parentElement) {
              const c = getComputedStyle(e).backgroundColor.match(/[\d.]+/g);
              if (c && (c.length < 4 || Number(c[3]) === 1)) return c.slice(0, 3).map(Number);
            }
            return null;)");
        ASSERT_TRUE(colour.has_value()) << label << ": " << colour.error();
        ASSERT_TRUE(colour->is_array()) << label << " paints no solid colour at (6, 6)";
        samples.push_back({label, (*rect)["x"].get<int>() + 6, (*rect)["y"].get<int>() + 6, *colour});
    }
    std::set<std::string> colours;
    for (const auto& s : samples) colours.insert(dump_json(s.want));
    EXPECT_GE(colours.size(), 2u) << "the pages paint one colour only; the check would not tell them apart";

    // The first frames may still be on their way: a few snapshots until every view shows.
    const auto png = program.home() / "main.png";
    std::vector<std::string> wrong;
    for (int attempt = 0; attempt < 40; ++attempt) {
        auto shot = program.request(Json{{"op", "snapshot"}, {"label", "main"}, {"path", png.string()}});
        ASSERT_TRUE(shot.has_value()) << shot.error();
        ASSERT_EQ((*shot)["width"], 1360);
        Snapshot image(png);
        ASSERT_TRUE(image.ok());
        wrong.clear();
        for (const auto& s : samples) {
            const Json got = image.rgb(s.x, s.y);
            if (got != s.want) wrong.push_back(s.label + " shows " + dump_json(got) + ", its page paints " + dump_json(s.want));
        }
        if (wrong.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

TEST_F(StartedProgram, CommandNoPageIsGrantedIsRefusedByTheAccessCheck) {
    auto r = program.eval("sidebar",
                          "try { await window.__VELMORA__.invoke('no_such_command', {}); return 'resolved'; }"
                          " catch (e) { return typeof e + ':' + e; }");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->get<std::string>(), "string:Command no_such_command not allowed by ACL");
}

// A call posted straight to the message handler, without the key that only the page API's
// closure holds, is dropped before anything of it is read: no command runs and no answer comes.
TEST_F(StartedProgram, CallsWithoutTheInvocationKeyAreDropped) {
    auto r = program.eval("sidebar", R"js(
        const handler = window.webkit.messageHandlers.velmora;
        const forged = (key) => JSON.stringify(Object.assign(key === null ? {} : { key: key },
            { cmd: 'storage_set', args: { area: 'local', items: { forged: String(key) } } }));
        const without = await handler.postMessage(forged(null));
        const wrong = await handler.postMessage(forged('0'.repeat(64)));
        const stored = await window.__VELMORA__.invoke('storage_get', { area: 'local', keys: ['forged'] });
        return { without: without === undefined, wrong: wrong === undefined, stored: stored };
    )js");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(dump_json(*r), R"({"without":true,"wrong":true,"stored":{}})");
    const std::string out = program.output();
    size_t lines = 0;
    for (size_t at = out.find("did not carry the program's invocation key"); at != std::string::npos;
         at = out.find("did not carry the program's invocation key", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << out;
}

// The tests' own road into the program: a script the page never finishes answers with an error
// once its limit passed, and a request whose answer was given up on does not hand that answer
// to the next request.
TEST_F(StartedProgram, TheHookAnswersEachRequestWithItsOwnAnswer) {
    const auto never = program.eval_within("main", "await new Promise(() => {}); return 1;", std::chrono::milliseconds(300));
    ASSERT_FALSE(never.has_value());
    EXPECT_EQ(never.error(), "the page did not answer the script in time");
    // Answered late, after the next request was sent: each still reads its own.
    ASSERT_TRUE(program.eval("main", "window.__late = new Promise((r) => setTimeout(() => r('late'), 400)); return 0;"));
    const auto first = program.eval_within("main", "return await window.__late;", std::chrono::milliseconds(100));
    ASSERT_FALSE(first.has_value());
    const auto second = program.eval("main", "await new Promise((r) => setTimeout(r, 600)); return 'second';");
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, "second");
}

TEST_F(StartedProgram, SidebarCallsReachTheirCommands) {
    auto version = program.eval("sidebar", "return await window.__VELMORA__.invoke('app_get_version');");
    ASSERT_TRUE(version.has_value()) << version.error();
    EXPECT_EQ(version->get<std::string>(), "1.3.0");

    auto stored = program.eval("sidebar",
                               "const api = window.__VELMORA__;"
                               "await api.invoke('storage_set', {area: 'local', items: {greeting: 'hello', n: 1}});"
                               "return await api.invoke('storage_get', {area: 'local', keys: ['greeting', 'n']});");
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(dump_json(*stored), R"({"greeting":"hello","n":1})");

    auto refused = program.eval("sidebar",
                                "try { await window.__VELMORA__.invoke('storage_remove', {area: 'local', keys: 'x'});"
                                " return 'resolved'; } catch (e) { return e; }");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->get<std::string>().rfind("invalid args `keys` for command `storage_remove`: ", 0), 0u)
        << refused->get<std::string>();
}

TEST_F(StartedProgram, QlPathsOutsideTheUiRootAreForbidden) {
    struct Case { const char* path; int status; };
    for (auto [path, status] : std::initializer_list<Case>{
             {"/app/sidepanel.html", 200},
             {"/sidepanel.html", 200},
             {"/app", 404},
             {"/app/missing.html", 404},
             // The engine resolves plain and encoded dot segments itself, so these stay inside.
             {"/app/../../etc/passwd", 404},
             {"/app/%2e%2e/%2e%2e/etc/passwd", 404},
             {"/app/..\\\\..\\\\etc\\\\passwd", 404},
             // Encoded separators reach the program and are refused there.
             {"/app/..%2F..%2Fetc%2Fpasswd", 403},
             {"/app/%2Fetc%2Fpasswd", 403},
             {"/app/..%5C..%5Cetc%5Cpasswd", 403},
         }) {
        const std::string body = std::string("const r = await fetch('ql://localhost") + path + "'); return r.status;";
        auto r = program.eval("sidebar", body);
        ASSERT_TRUE(r.has_value()) << path << ": " << r.error();
        EXPECT_EQ(r->get<int>(), status) << path;
    }
}

// The main window comes first; the rest of the set-up follows on the main loop. Held back here,
// so the shell page's first calls (its tabs, its settings) reach the program before its command
// table exists: they are answered once it does, and the side panel's page waits for the main
// page to have been painted.
TEST(SlowSetUp, TheMainPagesFirstCallsWaitForTheCommandsAndThePanelForItsPaint) {
    Program program(Program::Options{.env = {{"VELMORA_TEST_SETUP_DELAY_MS", "1500"}}});
    auto started = program.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(program.wait_until("main", "return document.querySelectorAll('.tab').length === 1;").has_value())
        << program.output();
    auto version = program.eval("main", "return await __VELMORA__.invoke('app_get_version', {});");
    ASSERT_TRUE(version.has_value()) << version.error();
    EXPECT_EQ(*version, "1.3.0");
    EXPECT_EQ(program.output().find("not found"), std::string::npos) << program.output();
    auto main_loaded = program.eval("main", "return performance.timing.loadEventEnd;");
    auto panel_started = program.eval("sidebar", "return performance.timing.navigationStart;");
    ASSERT_TRUE(main_loaded.has_value() && panel_started.has_value());
    EXPECT_GE(panel_started->get<double>(), main_loaded->get<double>());
}

// Logout or Ctrl+C while the set-up still runs: what had started stops, the rest never starts,
// and the program ends as from its own Quit.
TEST(SlowSetUp, AnExitBeforeTheSetUpEndsStopsWhatStartedAndEndsCleanly) {
    Program program(Program::Options{.env = {{"VELMORA_TEST_SETUP_DELAY_MS", "4000"}}});
    ASSERT_TRUE(program.launch().has_value());
    // The main window is up and its page loading; the rest of the set-up waits. A signal sent
    // before the program handles it would end it as the signal's default does.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (program.output().find("[app] set-up held back for 4000 ms") == std::string::npos &&
           program.running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(program.output().find("[app] set-up held back for 4000 ms"), std::string::npos) << program.output();
    ASSERT_TRUE(program.running()) << program.output();
    ASSERT_TRUE(program.send_signal(SIGTERM).has_value());
    auto status = program.wait_exit(std::chrono::seconds(15));
    ASSERT_TRUE(status.has_value()) << status.error() << "\n" << program.output();
    EXPECT_EQ(*status, 0) << program.output();
    EXPECT_EQ(program.output().find("Failed to setup app"), std::string::npos) << program.output();
}

TEST_F(StartedProgram, SecondLaunchRestoresTheMinimizedMainWindowAndEnds) {
    testing::MiniWindowManager window_manager;
    auto managed = window_manager.start();
    ASSERT_TRUE(managed.has_value()) << managed.error();
    auto state = [&] {
        auto r = program.request(Json{{"op", "window-state"}, {"label", "main"}});
        EXPECT_TRUE(r.has_value()) << r.error();
        return r ? *r : Json();
    };
    auto wait_for = [&](bool iconified) {
        for (int i = 0; i < 200 && state()["iconified"] != iconified; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return state();
    };
    ASSERT_TRUE(program.request(Json{{"op", "minimize"}, {"label", "main"}}).has_value());
    ASSERT_EQ(dump_json(wait_for(true)), R"({"visible":true,"iconified":true})");

    auto second = program.run_again();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, 0);
    EXPECT_EQ(dump_json(wait_for(false)), R"({"visible":true,"iconified":false})");
    EXPECT_TRUE(program.running());
}

TEST_F(StartedProgram, QuitEndsTheProcessCleanly) {
    auto code = program.quit();
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace velmora
