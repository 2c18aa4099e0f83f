// The agent's browser tools in the real program, run one at a time through the tool table
// against fixture pages served on 127.0.0.1: reading a page, acting on it as the page's own
// listeners see it, waiting for the right tab's load, screenshots with their marks, the image
// upload's sources and limits, and tab tools that say when they did nothing.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/page_bridge_fixtures.hpp"
#include "support/hook_connection.hpp"
#include "support/loopback_http.hpp"
#include "support/program.hpp"
#include "util/base64.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HookConnection;
using testing::LoopbackHttp;
using testing::LoopbackReply;
using testing::Program;

std::string many_buttons_page() {
    std::string html = "<!doctype html><title>Many</title><body>";
    for (int i = 0; i <= 150; ++i) html += "<button>B" + std::to_string(i) + "</button>";
    return html + "</body>";
}

// One element at a known place on a white page.
constexpr const char* kMarksPage = R"html(<!doctype html><html><head><title>Marks</title>
<style>html, body { margin: 0; background: #ffffff; overflow: hidden; }
#target { position: absolute; left: 100px; top: 120px; width: 200px; height: 50px; border: 0; background: #ffffff; }</style>
</head><body><button id="target"></button></body></html>)html";

// The fixture site. "/slow" answers only once the test lets it; it has a server of its own, so
// that the other pages load meanwhile.
struct Site {
    std::mutex mutex;
    std::condition_variable cv;
    bool slow_released = false;

    LoopbackReply answer(const std::string& target) {
        const std::string path = target.substr(0, target.find('?'));
        LoopbackReply reply = LoopbackReply::html("not found");
        reply.status = 404;
        if (path == "/form") reply = LoopbackReply::html(testing::kFormPage);
        if (path == "/many") reply = LoopbackReply::html(many_buttons_page());
        if (path == "/marks") reply = LoopbackReply::html(kMarksPage);
        if (path.starts_with("/t")) reply = LoopbackReply::html("<title>Tab " + path.substr(2) + "</title>");
        if (path == "/slow") {
            std::unique_lock lock(mutex);
            cv.wait_for(lock, 60s, [&] { return slow_released; });
            reply = LoopbackReply::html("<title>Slow</title><p>at last</p>");
        }
        reply.headers.emplace_back("cache-control", "no-store");
        return reply;
    }
    void release_slow() {
        {
            std::lock_guard lock(mutex);
            slow_released = true;
        }
        cv.notify_all();
    }
};

class BrowserTools : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        site_ = new Site;
        server_ = new LoopbackHttp([](const std::string& t) { return site_->answer(t); });
        slow_server_ = new LoopbackHttp([](const std::string& t) { return site_->answer(t); });
        Program::Options options;
        // A 2× screen: the tab's picture has twice the page's pixels each way.
        options.env["GDK_SCALE"] = "2";
        program_ = new Program(options);
        auto started = program_->start();
        ASSERT_TRUE(started.has_value()) << started.error();
        auto first = program_->wait_until("main", "return document.querySelectorAll('.tab').length > 0;");
        ASSERT_TRUE(first.has_value()) << first.error();
    }
    static void TearDownTestSuite() {
        site_->release_slow();
        delete program_;
        delete slow_server_;
        delete server_;
        delete site_;
    }

    Program& program() { return *program_; }
    LoopbackHttp& server() { return *server_; }

    // One tool through the program's tool table: {"text", "image"}.
    Json run(const std::string& name, Json args = Json::object(), Json settings = Json::object()) {
        auto r = program().request(Json{{"op", "run_tool"}, {"name", name}, {"args", args}, {"settings", settings}});
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }
    std::string text(const std::string& name, Json args = Json::object(), Json settings = Json::object()) {
        return run(name, std::move(args), std::move(settings)).value("text", "");
    }
    Json invoke(const std::string& cmd, const Json& args) {
        auto r = program().eval("main", "try { return await __VELMORA__.invoke(" + dump_json(Json(cmd)) + ", " +
                                            dump_json(args) + "); } catch (e) { return { error: String(e) }; }");
        EXPECT_TRUE(r.has_value()) << cmd;
        return r ? *r : Json();
    }
    Json in_tab(const std::string& body) {
        auto r = program().eval("tab-0", body);
        EXPECT_TRUE(r.has_value()) << body << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }
    // Waits for the tab to have loaded a page with this title; on time-out the error holds the
    // tab strip as it was, so a failure says which tab showed what.
    Result<void> tab_shows(uint64_t id, const std::string& title) {
        return program().wait_until(
            "main", "const t = await __VELMORA__.invoke('tabs_get', {tabId: " + std::to_string(id) +
                        "}); if (t && t.title === " + dump_json(Json(title)) +
                        " && !t.loading) return true; return JSON.stringify(await __VELMORA__.invoke('tabs_query', {info: {}}));");
    }
    void open_in_active_tab(const std::string& path) {
        const std::string url = server().url(path);
        ASSERT_EQ(text("navigate", Json{{"url", url}}), "Navigated to " + url + ". Call read_page to see the new page.");
    }

    static Site* site_;
    static LoopbackHttp* server_;
    static LoopbackHttp* slow_server_;
    static Program* program_;
};

Site* BrowserTools::site_ = nullptr;
LoopbackHttp* BrowserTools::server_ = nullptr;
LoopbackHttp* BrowserTools::slow_server_ = nullptr;
Program* BrowserTools::program_ = nullptr;

TEST_F(BrowserTools, ReadPageListsAHundredAndFiftyElementsAndKeepsEveryLabel) {
    open_in_active_tab("/many");
    const std::string page = text("read_page");
    std::string want = "URL: " + server().url("/many") + "\nTitle: Many\n\nInteractive elements:\n";
    for (int i = 0; i < 150; ++i) want += "[" + std::to_string(i) + "] <button> B" + std::to_string(i) + "\n";
    want += "\n…(1 more elements)\n\nVisible text (truncated):\n";
    EXPECT_EQ(page.substr(0, want.size()), want);

    auto labels = program().request(Json{{"op", "element-labels"}});
    ASSERT_TRUE(labels.has_value()) << labels.error();
    EXPECT_EQ(labels->size(), 151u);
    EXPECT_EQ((*labels)["150"], "B150");
    EXPECT_EQ((*labels)["0"], "B0");
}

TEST_F(BrowserTools, ClickAndFillAreSeenByThePagesOwnListeners) {
    open_in_active_tab("/form");
    ASSERT_NE(text("read_page").find("[3] <input type=text> Your name"), std::string::npos);
    // Humanized: the page script moves its cursor and pauses before it clicks.
    EXPECT_EQ(text("click", Json{{"index", 2}}, Json{{"humanize", true}, {"humanizeSpeed", "natural"}}),
              "Clicked [2] Press me");
    EXPECT_EQ(in_tab("return window.clicks;"), 1);
    EXPECT_EQ(text("fill", Json{{"index", 3}, {"text", "Ada"}}, Json{{"humanize", false}}), "Filled [3] with \"Ada\"");
    EXPECT_EQ(in_tab("return document.getElementById('name').value;"), "Ada");
    EXPECT_EQ(in_tab("return seen.join();"), "name:input:Ada,name:change:Ada");
    EXPECT_EQ(text("click", Json{{"index", 40}}, Json{{"humanize", false}}),
              "Error: No element at index 40. Call read_page again.");
}

TEST_F(BrowserTools, NavigateWaitsForItsOwnTabNotAnotherOne) {
    const std::string other = server().url("/t2");
    const std::string opened = text("open_tab", Json{{"url", other}, {"active", false}});
    ASSERT_EQ(opened.rfind("Opened a new tab at " + other + " (tab id ", 0), 0u) << opened;
    // The id the tool names, not a guess from the list of tabs.
    const uint64_t other_id = std::stoull(opened.substr(opened.find("(tab id ") + 8));
    // Its first page is in before the second load starts, so the second is the only one in flight.
    auto first = tab_shows(other_id, "Tab 2");
    ASSERT_TRUE(first.has_value()) << first.error();

    HookConnection waiting(program().home() / "hook.sock");
    ASSERT_TRUE(waiting.connected());
    const std::string slow = slow_server_->url("/slow");
    ASSERT_TRUE(waiting.send(Json{{"op", "run_tool"}, {"name", "navigate"}, {"args", {{"url", slow}}}}));
    // The other tab finishes a load while the active one is still waiting for its page.
    auto reload = invoke("tabs_navigate", Json{{"tabId", other_id}, {"url", server().url("/t3")}});
    EXPECT_TRUE(reload.is_null()) << dump_json(reload);
    auto loaded = tab_shows(other_id, "Tab 3");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_FALSE(waiting.receive(1500ms).has_value()) << "navigate answered before its own page loaded";

    site_->release_slow();
    auto answer = waiting.receive(30s);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["text"], "Navigated to " + slow + ". Call read_page to see the new page.");
    EXPECT_EQ(text("close_tab", Json{{"id", other_id}}), "Closed tab " + std::to_string(other_id) + ".");
}

// The picture's pixel (x, y) as {r, g, b}.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::array<int, 3>> px;
    std::array<int, 3> at(int x, int y) const { return px[static_cast<size_t>(y * width + x)]; }
};

Picture decode_jpeg(const std::string& base64) {
    const std::string bytes = base64_decode_lenient(base64);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/jpeg", nullptr);
    Picture pic;
    if (loader &&
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
        pic.width = gdk_pixbuf_get_width(p);
        pic.height = gdk_pixbuf_get_height(p);
        const int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
        const guchar* d = gdk_pixbuf_read_pixels(p);
        for (int y = 0; y < pic.height; ++y)
            for (int x = 0; x < pic.width; ++x) {
                const guchar* q = d + y * stride + x * n;
                pic.px.push_back({q[0], q[1], q[2]});
            }
    }
    if (loader) g_object_unref(loader);
    return pic;
}

bool near(std::array<int, 3> got, std::array<int, 3> want, int tolerance = 40) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(got[c] - want[c]) > tolerance) return false;
    return true;
}

TEST_F(BrowserTools, AScreenshotIsThePagesOwnSizeWithTheMarksWhereTheElementsAre) {
    // The tab area at 800 × 600 logical pixels, so the page's viewport is that.
    EXPECT_TRUE(invoke("shell_viewport", Json{{"browser", {{"x", 380}, {"y", 88}, {"w", 800}, {"h", 600}}}, {"sidebar", nullptr}})
                    .is_null());
    open_in_active_tab("/marks");
    auto sized = program().wait_until("tab-0", "return innerWidth === 800 && innerHeight === 600;");
    ASSERT_TRUE(sized.has_value()) << sized.error() << " " << dump_json(in_tab("return [innerWidth, innerHeight];"));
    EXPECT_EQ(in_tab("return devicePixelRatio;"), 2);

    const Json plain = run("screenshot");
    EXPECT_EQ(plain["text"], "Screenshot captured (800x600). Coordinates map 1:1 to move_mouse and click_at.");
    ASSERT_TRUE(plain["image"].is_object()) << dump_json(plain);
    EXPECT_EQ(plain["image"]["mediaType"], "image/jpeg");
    const Picture unmarked = decode_jpeg(plain["image"]["data"].get<std::string>());
    EXPECT_EQ(unmarked.width, 800);
    EXPECT_EQ(unmarked.height, 600);

    const Json marked = run("screenshot_elements");
    EXPECT_EQ(marked["text"],
              "Screenshot captured (800x600). Coordinates map 1:1 to move_mouse and click_at. 1 elements are outlined "
              "with their index.\n\nNumbered elements (the number is the index for click/fill):\n[0] button");
    ASSERT_TRUE(marked["image"].is_object()) << dump_json(marked);
    const Picture pic = decode_jpeg(marked["image"]["data"].get<std::string>());
    ASSERT_EQ(pic.width, 800);
    ASSERT_EQ(pic.height, 600);
    // 95 % of the mark colour over white.
    const std::array<int, 3> mark{219, 126, 95};
    const std::array<int, 3> white{255, 255, 255};
    EXPECT_TRUE(near(pic.at(200, 120), mark)) << "top edge";
    EXPECT_TRUE(near(pic.at(200, 169), mark)) << "bottom edge";
    EXPECT_TRUE(near(pic.at(100, 150), mark)) << "left edge";
    EXPECT_TRUE(near(pic.at(299, 150), mark)) << "right edge";
    EXPECT_TRUE(near(pic.at(200, 145), white)) << "inside the box";
    EXPECT_TRUE(near(pic.at(600, 400), white)) << "away from it";
    // The index label: a mark-coloured box at the element's corner with a white digit in it.
    EXPECT_TRUE(near(pic.at(111, 128), mark)) << "label box";
    EXPECT_TRUE(near(unmarked.at(200, 120), white)) << "the plain screenshot has no marks";
}

TEST_F(BrowserTools, UploadTakesAPageADataUrlOrAFileBehindTheGateWithinTheLimits) {
    open_in_active_tab("/form");
    const Json none = Json{{"humanize", false}};
    // A fresh screenshot of the page itself.
    const std::string shot = text("upload_image", Json{{"source", "screenshot"}, {"index", 11}}, none);
    EXPECT_EQ(shot.rfind("Attached \"image.jpg\" (", 0), 0u) << shot;
    EXPECT_NE(in_tab("return seen.join();").get<std::string>().find("upload:file:image.jpg:image/jpeg:"), std::string::npos);

    // The side panel's staged file, a data URL's payload.
    ASSERT_TRUE(invoke("storage_set", Json{{"area", "local"},
                                           {"items", {{"stagedUpload", {{"data", "aGVsbG8="}, {"mediaType", "text/plain"}, {"name", "hello.txt"}}}}}})
                    .is_null());
    EXPECT_EQ(text("upload_image", Json{{"source", "file"}}, none), "Attached \"hello.txt\" (0 KB) to the page's file input.");
    EXPECT_NE(in_tab("return seen.join();").get<std::string>().find("upload:file:hello.txt:text/plain:5"), std::string::npos);

    // A file on the disk, only when the gate lets it through.
    const fs::path note = program().home() / "note.txt";
    std::ofstream(note) << "a note for the page";
    ASSERT_TRUE(program().request(Json{{"op", "system-gate"}, {"refusal", "The user declined the upload."}}).has_value());
    EXPECT_EQ(text("upload_image", Json{{"path", note.string()}}, none), "The user declined the upload.");
    auto asked = program().request(Json{{"op", "system-gate"}, {"refusal", nullptr}});
    ASSERT_TRUE(asked.has_value());
    ASSERT_EQ(asked->size(), 1u);
    EXPECT_EQ((*asked)[0]["label"], "Upload file: " + note.string());
    EXPECT_EQ(text("upload_image", Json{{"path", "  " + note.string() + "  "}, {"filename", "renamed.md"}}, none),
              "Attached \"renamed.md\" (0 KB) to the page's file input.");
    EXPECT_NE(in_tab("return seen.join();").get<std::string>().find("upload:file:renamed.md:text/plain:19"), std::string::npos);

    // The limits, answered before anything reaches the page.
    const fs::path big = program().home() / "big.bin";
    {
        std::ofstream out(big, std::ios::binary);
        out.seekp(40 * 1048576 - 1);
        out.put('\0');
    }
    EXPECT_EQ(text("upload_image", Json{{"path", big.string()}}, none), big.string() + " is 40.0 MB, over the 32 MB upload limit.");
    EXPECT_EQ(text("upload_image", Json{{"path", program().home().string()}}, none),
              program().home().string() + " is a directory, not a file.");
    EXPECT_EQ(text("upload_image", Json{{"source", "path"}, {"path", "   "}}, none),
              "No path given. Pass the file's absolute path in `path` (e.g. \"C:\\\\Users\\\\me\\\\photo.jpg\").");
    asked = program().request(Json{{"op", "system-gate"}, {"refusal", "No."}});
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->size(), 3u) << "the blank path is refused before the gate is asked";
}

TEST_F(BrowserTools, TabToolsThatDidNothingSaySo) {
    for (const char* tool : {"switch_tab", "close_tab"})
        EXPECT_EQ(text(tool, Json{{"id", 7}}), "No tab with id 7. Call list_tabs first.") << tool;
    const std::string fresh = server().url("/t9");
    const std::string opened = text("open_tab", Json{{"url", fresh}});
    ASSERT_EQ(opened.rfind("Opened a new tab at " + fresh, 0), 0u) << opened;
    auto loaded = program().wait_until("main", "const t = (await __VELMORA__.invoke('tabs_query', {info: {active: true}}))[0];"
                                               "return t.title === 'Tab 9' && !t.loading;");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(text("go_back"), "There is no earlier page in this tab to go back to.");
    EXPECT_EQ(text("navigate", Json{{"url", "file:///etc/passwd"}}),
              "Cannot open file:///etc/passwd: navigate opens only http and https addresses (and about:blank).");
    const Json active = invoke("tabs_query", Json{{"info", {{"active", true}}}});
    const uint64_t id = active[0]["id"].get<uint64_t>();
    EXPECT_EQ(text("close_tab", Json{{"id", id}}), "Closed tab " + std::to_string(id) + ".");
}

}  // namespace
}  // namespace velmora
