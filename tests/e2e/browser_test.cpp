// The real program under Xvfb: the built-in browser against pages served on 127.0.0.1 —
// navigation with its history and "tab-updated" reports, the session restored at start,
// downloads, the built-in new-tab, error and crash pages, new windows that pages open, and what
// a tab may not open.
#include <cairo.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackHttp;
using testing::LoopbackReply;
using testing::Program;
using testing::read_text_file;

// A port nothing listens on: taken from the system, then let go.
uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// The fixture site. "/slow" answers only once the test lets it.
struct Site {
    std::mutex mutex;
    std::condition_variable cv;
    bool slow_released = false;

    LoopbackReply answer(const std::string& target) {
        const std::string path = target.substr(0, target.find('?'));
        if (path == "/a") return LoopbackReply::html("<!doctype html><title>Page A</title><a id=l href=/b>to b</a>");
        if (path == "/b") return LoopbackReply::html("<!doctype html><title>Page B</title><p>a needle in the hay</p>");
        if (path == "/a.tar.gz") return {200, {{"content-type", "application/gzip"}}, std::string(4096, 'z')};
        if (path == "/opener")
            return LoopbackReply::html("<!doctype html><title>Opener</title><a id=blank target=_blank href=/b>to b</a>");
        if (path == "/login") return LoopbackReply::html("<!doctype html><title>Signing in</title>");
        // A site's pop-up sign-in: the small window posts its result to the page that opened it.
        if (path == "/sign-in-page")
            return LoopbackReply::html(
                "<!doctype html><title>Site</title><a id=plain target=_blank rel=noopener href=/no-opener>help</a>"
                "<script>addEventListener('message', (e) => { if (e.source === window.popup) document.title = e.data; });"
                "</script>");
        if (path == "/sign-in-popup")
            return LoopbackReply::html("<!doctype html><title>Sign in</title>"
                                       "<script>window.opener.postMessage('signed in as ada', '*');</script>");
        if (path == "/no-opener")
            return LoopbackReply::html("<!doctype html><script>document.title = 'opener: ' + String(window.opener);</script>");
        // A server sending the tab where no link may.
        if (path == "/to-script") return LoopbackReply::redirect("javascript:document.title='owned'");
        if (path == "/to-file") return LoopbackReply::redirect("file:///etc/passwd");
        if (path == "/slow") {
            std::unique_lock lock(mutex);
            cv.wait_for(lock, 30s, [&] { return slow_released; });
            return LoopbackReply::html("<title>Slow</title>");
        }
        if (path.starts_with("/t")) return LoopbackReply::html("<title>Tab " + path.substr(2) + "</title>");
        return {404, {{"content-type", "text/plain"}}, "not here"};
    }
    void release_slow() {
        {
            std::lock_guard lock(mutex);
            slow_released = true;
        }
        cv.notify_all();
    }
};

struct BrowserProgram : ::testing::Test {
    Site site;
    LoopbackHttp server{[this](const std::string& target) { return site.answer(target); }};
    Program program;

    // Downloads go to the test's own folder, so earlier tests leave no names behind.
    void SetUp() override {
        std::ofstream(program.home() / ".config/user-dirs.dirs")
            << "XDG_DOWNLOAD_DIR=\"" << (program.home() / "Downloads").string() << "\"\n";
        seed_store();
        auto started = program.start();
        ASSERT_TRUE(started.has_value()) << started.error();
        // The shell page has restored the session or opened its first tab.
        wait_until("main", "return document.querySelectorAll('.tab').length > 0;");
        // The first tab's own page has loaded too: while it still loads, a test's navigation can
        // be reported done while the tab still shows the new-tab page, and a script sent to
        // the tab then runs there.
        if (starts_on_new_tab()) {
            wait_until("tab-0", "return location.href === 'ql://localhost/newtab' && document.readyState === 'complete';");
            wait_until("main", "const t = (await __VELMORA__.invoke('tabs_query', {info: {active: true}}))[0];"
                               "return !!t && !t.loading;");
        }
        eval("main", R"(
            window.__rec = { updates: [], downloads: [] };
            await __VELMORA__.listen('tab-updated', (e) => __rec.updates.push(e.payload));
            await __VELMORA__.listen('download-event', (e) => __rec.downloads.push(e.payload));
            return true;)");
    }
    virtual void seed_store() {}
    // False where a restored session puts other pages in the tabs.
    virtual bool starts_on_new_tab() { return true; }

    Json eval(const std::string& label, const std::string& body) {
        auto r = program.eval(label, body);
        EXPECT_TRUE(r.has_value()) << label << ": " << r.error() << "\n" << body;
        return r ? *r : Json();
    }
    void wait_until(const std::string& label, const std::string& body, std::chrono::milliseconds t = 30s) {
        auto r = program.wait_until(label, body, t);
        ASSERT_TRUE(r.has_value()) << label << ": " << r.error() << "\n" << body << "\n" << program.output();
    }
    // A command from the shell page: its result, or {"error": message} when it was refused.
    Json invoke(const std::string& cmd, const Json& args = Json::object()) {
        return eval("main", "try { return await __VELMORA__.invoke(" + dump_json(Json(cmd)) + ", " + dump_json(args) +
                                "); } catch (e) { return { error: String(e) }; }");
    }
    Json active_tab() {
        Json tabs = invoke("tabs_query", Json{{"info", {{"active", true}}}});
        return tabs.is_array() && !tabs.empty() ? tabs[0] : Json();
    }
    // Waits until the active tab shows `url` and has finished loading.
    void wait_loaded(const std::string& url) {
        wait_until("main", "const t = (await __VELMORA__.invoke('tabs_query', {info: {active: true}}))[0];"
                           "return !!t && t.url === " + dump_json(Json(url)) + " && !t.loading;");
    }
    // How many "tab-updated" payloads have come so far.
    size_t update_mark() { return eval("main", "return __rec.updates.length;").get<size_t>(); }
    // Waits until a load of `url` has been reported complete since the mark. Back and forward
    // set the tab's address before the engine starts loading, so the tab alone can look loaded
    // too early.
    void wait_loaded_since(size_t mark, const std::string& url) {
        wait_until("main", "const u = __rec.updates.slice(" + std::to_string(mark) + ");"
                           "const i = u.findIndex((e) => e.changeInfo.url === " + dump_json(Json(url)) + ");"
                           "return i >= 0 && u.slice(i).some((e) => e.changeInfo.status === 'complete');");
    }
    void navigate(const std::string& url) {
        const Json r = invoke("tabs_navigate", Json{{"tabId", nullptr}, {"url", url}});
        ASSERT_TRUE(r.is_null()) << dump_json(r);
    }
    // The changeInfo of every "tab-updated" for one tab, in order.
    std::vector<std::string> changes(uint64_t tab_id) {
        std::vector<std::string> out;
        for (const auto& u : eval("main", "return __rec.updates;"))
            if (u["tabId"] == tab_id) out.push_back(dump_json(u["changeInfo"]));
        return out;
    }
};

TEST_F(BrowserProgram, NavigatingRecordsHistoryAndGoesBackAndForward) {
    const uint64_t id = active_tab()["id"].get<uint64_t>();
    navigate(server.url("/a"));
    wait_loaded(server.url("/a"));
    navigate(server.url("/b"));
    wait_loaded(server.url("/b"));

    // Each load is reported as loading (with its address), then complete.
    const auto seen = changes(id);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(seen.end() - 4, seen.end()),
              (std::vector<std::string>{dump_json(Json{{"status", "loading"}, {"url", server.url("/a")}}),
                                        R"({"status":"complete"})",
                                        dump_json(Json{{"status", "loading"}, {"url", server.url("/b")}}),
                                        R"({"status":"complete"})"}));

    // Each page is in the history under its own title.
    wait_until("main", "const h = await __VELMORA__.invoke('history_query', {q: ''});"
                       "return h.length === 2 && h[0].title === 'Page B' && h[1].title === 'Page A';");

    Json tab = active_tab();
    EXPECT_TRUE(tab["canGoBack"].get<bool>());
    EXPECT_FALSE(tab["canGoForward"].get<bool>());
    size_t mark = update_mark();
    EXPECT_TRUE(invoke("tabs_back", Json{{"tabId", id}}).is_null());
    wait_loaded_since(mark, server.url("/a"));
    EXPECT_TRUE(active_tab()["canGoForward"].get<bool>());
    mark = update_mark();
    EXPECT_TRUE(invoke("shell_run_command", Json{{"cmd", "forward"}}).is_null());
    wait_loaded_since(mark, server.url("/b"));
    // Back, forward and the links all count as visits.
    wait_until("main", "const h = await __VELMORA__.invoke('history_query', {q: 'page'});"
                       "return h.length === 2 && h[0].visits === 2 && h[1].visits === 2;");

    // A link the page follows moves the address the same way.
    eval("tab-0", "location.href = '/a'; return true;");
    wait_loaded(server.url("/a"));
    // The title can come in just after the load has finished.
    wait_until("main", "const t = (await __VELMORA__.invoke('tabs_query', {info: {active: true}}))[0];"
                       "return t.title === 'Page A';");
}

TEST_F(BrowserProgram, NativeCodeAsksTheOpenPageOfATabByItsId) {
    const uint64_t id = active_tab()["id"].get<uint64_t>();
    navigate(server.url("/b"));
    wait_loaded(server.url("/b"));
    auto answer = program.request(Json{{"op", "page_request"}, {"tabId", id}, {"message", {{"action", "read_page"}}}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["ok"], true) << dump_json(*answer);
    EXPECT_NE(dump_json(*answer).find("a needle in the hay"), std::string::npos) << dump_json(*answer);
    // A tab id that names no tab answers null at once.
    auto none = program.request(Json{{"op", "page_request"}, {"tabId", id + 100}, {"message", {{"action", "read_page"}}}});
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->is_null());
    // No page may send such requests itself, nor capture a tab.
    for (const char* cmd : {"tabs_send_message", "tabs_capture_active"})
        EXPECT_EQ(invoke(cmd, Json{{"tabId", id}, {"message", {{"action", "read_page"}}}}),
                  Json({{"error", std::string("Command ") + cmd + " not allowed by ACL"}}));
}

TEST_F(BrowserProgram, APageOwnAddressChangeUpdatesTheTab) {
    const uint64_t id = active_tab()["id"].get<uint64_t>();
    navigate(server.url("/b"));
    wait_loaded(server.url("/b"));
    eval("tab-0", "history.pushState({}, '', '/b/inbox'); return true;");
    wait_loaded(server.url("/b/inbox"));
    EXPECT_EQ(changes(id).back(), dump_json(Json{{"url", server.url("/b/inbox")}}));
    EXPECT_TRUE(active_tab()["canGoBack"].get<bool>());
    // The page script reports the icon; a page without an icon link gets its site's one.
    wait_until("main", "const t = (await __VELMORA__.invoke('tabs_query', {info: {active: true}}))[0];"
                       "return t.favicon === " + dump_json(Json(server.url("/favicon.ico"))) + ";");
}

TEST_F(BrowserProgram, APageOwnAddressChangeAfterAFragmentMoveUpdatesTheTab) {
    navigate(server.url("/b"));
    wait_loaded(server.url("/b"));
    // An address that differs only in its fragment moves within the page: no load comes.
    navigate(server.url("/b#part"));
    wait_loaded(server.url("/b#part"));
    eval("tab-0", "history.pushState({}, '', '/spa-route'); return true;");
    wait_loaded(server.url("/spa-route"));
    EXPECT_EQ(eval("main", "return document.getElementById('address').value;"), server.url("/spa-route"));
    EXPECT_TRUE(invoke("tabs_back", Json{{"tabId", nullptr}}).is_null());
    wait_loaded(server.url("/b#part"));
}

TEST_F(BrowserProgram, LinksAndScriptsOpeningAWindowOpenANewTab) {
    navigate(server.url("/opener"));
    wait_loaded(server.url("/opener"));
    eval("tab-0", "document.getElementById('blank').click(); return true;");
    wait_until("main", "const t = await __VELMORA__.invoke('tabs_query', {info: {}});"
                       "return t.length === 2 && t[1].active && t[1].url === " + dump_json(Json(server.url("/b"))) +
                       " && !t[1].loading;");
    EXPECT_EQ(eval("tab-1", "return document.title;"), "Page B");

    // A script or file address opens nothing; a web address opens a tab whose window the page
    // gets.
    EXPECT_EQ(eval("tab-0", "return [window.open('javascript:document.title=1'), window.open('file:///etc/passwd')]"
                            ".every((w) => w === null);"),
              true);
    EXPECT_EQ(eval("tab-0", "return window.open('/a') !== null;"), true);
    wait_until("main", "const t = await __VELMORA__.invoke('tabs_query', {info: {}});"
                       "return t.length === 3 && t[2].active && t[2].url === " + dump_json(Json(server.url("/a"))) +
                       " && !t[2].loading;");
    EXPECT_EQ(eval("tab-0", "return document.title;"), "Opener");

    // With all eight tabs open, the active tab goes there instead.
    for (int i = 3; i < 8; ++i) invoke("tabs_create", Json{{"url", server.url("/t" + std::to_string(i))}, {"active", true}});
    wait_loaded(server.url("/t7"));
    EXPECT_EQ(eval("tab-0", "return window.open('/t8') === null;"), true);
    wait_loaded(server.url("/t8"));
    const Json tabs = invoke("tabs_query", Json{{"info", Json::object()}});
    EXPECT_EQ(tabs.size(), 8u);
    EXPECT_EQ(tabs[7]["url"], server.url("/t8"));
}

TEST_F(BrowserProgram, APopUpSignInPostsItsResultToThePageThatOpenedIt) {
    navigate(server.url("/sign-in-page"));
    wait_loaded(server.url("/sign-in-page"));
    EXPECT_EQ(eval("tab-0", "window.popup = window.open('/sign-in-popup'); return window.popup !== null;"), true);
    wait_until("tab-0", "return document.title === 'signed in as ada';");
    wait_until("main", "const t = await __VELMORA__.invoke('tabs_query', {info: {}});"
                       "return t.length === 2 && t[1].url === " + dump_json(Json(server.url("/sign-in-popup"))) + ";");

    // A link that asks for no opener gets none.
    eval("tab-0", "document.getElementById('plain').click(); return true;");
    wait_until("main", "const t = await __VELMORA__.invoke('tabs_query', {info: {}});"
                       "return t.length === 3 && t[2].title === 'opener: null';");
}

TEST_F(BrowserProgram, ATabsContextMenuOffersTheProgramsItemsAndChoosingOneAsksThePanel) {
    navigate(server.url("/b"));
    wait_loaded(server.url("/b"));
    // Start-up has stored the items by now: the shell page is up.
    wait_until("main", "const got = await chrome.storage.session.get('__contextMenus');"
                       "return Array.isArray(got.__contextMenus) && got.__contextMenus.length > 0;");
    ASSERT_TRUE(program.request(Json{{"op", "right-click"}, {"label", "tab-0"}, {"x", 300}, {"y", 300}}).has_value());
    Json titles;
    for (int i = 0; i < 200; ++i) {
        auto menu = program.request(Json{{"op", "context-menu"}, {"label", "tab-0"}});
        ASSERT_TRUE(menu.has_value()) << menu.error();
        titles = *menu;
        if (!titles.empty()) break;
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(titles, Json::array({"Summarize this page with AI Velmora"}));
    ASSERT_TRUE(program.request(Json{{"op", "key"}, {"label", "main"}, {"key", "Escape"}}).has_value());
    auto chosen = program.request(Json{{"op", "context-menu"}, {"label", "tab-0"},
                                       {"choose", "Summarize this page with AI Velmora"}});
    ASSERT_TRUE(chosen.has_value()) << chosen.error();
    // Sent as if typed there, or kept in the message box when the panel cannot send yet.
    wait_until("sidebar", "return document.getElementById('prompt').value.startsWith('Summarize')"
                          " || [...document.querySelectorAll('#messages .msg.user')].some("
                          "(e) => e.textContent.includes('Summarize'));");
}

TEST_F(BrowserProgram, ARedirectToAScriptLeavesTheTabOnTheAddressAskedFor) {
    const std::string asked = server.url("/to-script");
    navigate(asked);
    wait_until("main", "const t = (await __VELMORA__.invoke('tabs_query', {info: {active: true}}))[0];"
                       "return t.url.startsWith('ql://localhost/error?') && t.display === " + dump_json(Json(asked)) +
                       " && !t.loading;");
    wait_until("tab-0", "return document.querySelector('.btn.primary') !== null;");
    EXPECT_EQ(eval("tab-0", "return document.querySelector('.btn.primary').getAttribute('href');"), asked);
    EXPECT_EQ(eval("main", "return document.getElementById('address').value;"), asked);
    // Reload asks the server again and ends on the same error page.
    const std::string page = active_tab()["url"].get<std::string>();
    const size_t mark = update_mark();
    EXPECT_TRUE(invoke("tabs_reload", Json{{"tabId", nullptr}}).is_null());
    wait_loaded_since(mark, page);
    EXPECT_EQ(active_tab()["display"], asked);
    EXPECT_NE(eval("tab-0", "return document.title;"), "owned");
    EXPECT_EQ(eval("main", "return __rec.updates.filter((e) => /^javascript:/i.test(e.tab.display)).length;"), 0);
}

TEST_F(BrowserProgram, ARedirectToAFileNeverReachesTheTab) {
    navigate(server.url("/a"));
    wait_loaded(server.url("/a"));
    // This engine may end the tab's web process on such a redirect rather than fail the load:
    // either way the tab lands on a page of the program's that stands for a web address.
    navigate(server.url("/to-file"));
    const std::string landed =
        "const t = (await __VELMORA__.invoke('tabs_query', {info: {active: true}}))[0];"
        "return (t.url.startsWith('ql://localhost/error?') || t.url.startsWith('ql://localhost/crash?'))"
        " && t.display.startsWith('http') && !t.loading;";
    wait_until("main", landed);
    wait_until("tab-0", "return document.querySelector('.btn.primary') !== null;");
    EXPECT_EQ(eval("tab-0", "return document.querySelector('.btn.primary').getAttribute('href').startsWith('http');"), true);
    const size_t mark = update_mark();
    EXPECT_TRUE(invoke("tabs_reload", Json{{"tabId", nullptr}}).is_null());
    wait_until("main", "return __rec.updates.slice(" + std::to_string(mark) + ").some((e) => e.changeInfo.status === 'complete');");
    EXPECT_EQ(eval("main", "return __rec.updates.filter((e) => /^file:/i.test(e.tab.display)).length;"), 0);
    EXPECT_EQ(active_tab()["display"].get<std::string>().rfind("http", 0), 0u);
}

TEST_F(BrowserProgram, AOneTimeLoginNeverReachesTheStoreFile) {
    const std::string login = server.url("/login?t=e2e-once");
    ASSERT_TRUE(program.request(Json{{"op", "one-time-login"}, {"url", login}}).has_value());
    navigate(server.url("/a"));
    wait_loaded(server.url("/a"));
    navigate(login);
    wait_loaded(login);
    wait_until("main", "const t = (await __VELMORA__.invoke('tabs_query', {info: {active: true}}))[0];"
                       "return t.title === 'Signing in';");
    const Json history = invoke("history_query", Json{{"q", ""}});
    ASSERT_EQ(history.size(), 1u) << dump_json(history);
    EXPECT_EQ(history[0]["url"], server.url("/a"));
    auto quit = program.quit();
    ASSERT_TRUE(quit.has_value()) << quit.error();
    const std::string stored = read_text_file(program.data_dir() / "ai-velmora-os-store.json");
    EXPECT_NE(stored.find(server.url("/a")), std::string::npos) << stored;
    EXPECT_EQ(stored.find("e2e-once"), std::string::npos) << stored;
}

TEST_F(BrowserProgram, StopAndFindActOnThePage) {
    const uint64_t id = active_tab()["id"].get<uint64_t>();
    navigate(server.url("/b"));
    wait_loaded(server.url("/b"));

    EXPECT_TRUE(invoke("tabs_find", Json{{"tabId", id}, {"text", "needle"}, {"opts", Json::object()}}).is_null());
    wait_until("tab-0", "return getSelection().toString().toLowerCase() === 'needle';");
    EXPECT_TRUE(invoke("tabs_find_stop", Json{{"tabId", id}}).is_null());
    EXPECT_EQ(invoke("tabs_find", Json{{"tabId", 999}, {"text", "x"}, {"opts", Json::object()}})["error"],
              "There is no tab with the id 999.");

    // A load that never answers is stopped, and the tab stays on its page.
    navigate(server.url("/slow"));
    wait_until("main", "const t = (await __VELMORA__.invoke('tabs_query', {info: {active: true}}))[0]; return t.loading;");
    EXPECT_TRUE(invoke("tabs_stop", Json{{"tabId", nullptr}}).is_null());
    wait_loaded(server.url("/b"));
    site.release_slow();
    EXPECT_EQ(eval("tab-0", "return document.title;"), "Page B");
}

TEST_F(BrowserProgram, AClosedPortShowsTheErrorPage) {
    // A port nothing listens on, and one the engine keeps web pages off.
    for (const uint16_t port : {closed_port(), uint16_t{1}}) {
        SCOPED_TRACE(port);
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
        navigate(url);
        wait_until("main", "const t = (await __VELMORA__.invoke('tabs_query', {info: {active: true}}))[0];"
                           "return t.url.startsWith('ql://localhost/error?') && t.display === " + dump_json(Json(url)) +
                           " && !t.loading;");
        wait_until("tab-0", "return document.querySelector('h1') !== null;");
        EXPECT_EQ(eval("tab-0", "return document.querySelector('h1').textContent;"), "This site can't be reached");
        EXPECT_EQ(eval("tab-0", "return document.querySelector('.btn.primary').getAttribute('href');"), url);
        EXPECT_EQ(eval("main", "return document.getElementById('address').value;"), url);
        EXPECT_EQ(eval("tab-0", "return document.title;"), "Can't load page");
    }
}

TEST_F(BrowserProgram, ACrashedTabShowsTheCrashPage) {
    navigate(server.url("/a"));
    wait_loaded(server.url("/a"));
    ASSERT_TRUE(program.request(Json{{"op", "crash"}, {"label", "tab-0"}}).has_value());
    wait_until("main", "const t = (await __VELMORA__.invoke('tabs_query', {info: {active: true}}))[0];"
                       "return t.url.startsWith('ql://localhost/crash?') && t.display === " +
                           dump_json(Json(server.url("/a"))) + " && !t.loading;");
    wait_until("tab-0", "return document.querySelector('h1') !== null;");
    EXPECT_EQ(eval("tab-0", "return document.querySelector('h1').textContent;"), "This tab has stopped responding");
    // Reload tries the page that crashed.
    EXPECT_TRUE(invoke("tabs_reload", Json{{"tabId", nullptr}}).is_null());
    wait_loaded(server.url("/a"));
}

TEST_F(BrowserProgram, TwoDownloadsOfOneNameAreNumberedAndReportedOnceEach) {
    const fs::path folder = program.home() / "Downloads";
    navigate(server.url("/a.tar.gz"));
    wait_until("main", "return __rec.downloads.filter((d) => d.state !== 'started').length === 1;");
    navigate(server.url("/a.tar.gz"));
    wait_until("main", "return __rec.downloads.filter((d) => d.state !== 'started').length === 2;");
    invoke("tabs_query", Json{{"info", Json::object()}});  // anything still on its way arrives first

    const Json got = eval("main", "return __rec.downloads;");
    const std::string first = (folder / "a.tar.gz").string();
    const std::string second = (folder / "a.tar (1).gz").string();
    EXPECT_EQ(dump_json(got), dump_json(Json::array({
                                  Json{{"id", "d1"}, {"state", "started"}, {"filename", "a.tar.gz"}, {"path", first}},
                                  Json{{"state", "completed"}, {"filename", "a.tar.gz"}, {"path", first}},
                                  Json{{"id", "d2"}, {"state", "started"}, {"filename", "a.tar (1).gz"}, {"path", second}},
                                  Json{{"state", "completed"}, {"filename", "a.tar (1).gz"}, {"path", second}},
                              })));
    EXPECT_EQ(read_text_file(first), std::string(4096, 'z'));
    EXPECT_EQ(read_text_file(second), std::string(4096, 'z'));
    // The shell page lists both as done; a download never moves the tab off its page.
    wait_until("main", "return document.querySelectorAll('#download-list li.completed').length === 2;");
    EXPECT_EQ(active_tab()["url"], "ql://localhost/newtab");

    EXPECT_EQ(invoke("download_open", Json{{"path", "/etc/passwd"}, {"reveal", false}})["error"],
              "Only files downloaded in this session can be opened from the download list.");
}

TEST_F(BrowserProgram, TabsNeverOpenScriptOrFileAddresses) {
    for (const char* url : {"javascript:document.title='owned'", "JAVASCRIPT:alert(1)"}) {
        EXPECT_EQ(invoke("tabs_navigate", Json{{"tabId", nullptr}, {"url", url}})["error"],
                  "A tab cannot open a javascript: address.")
            << url;
        EXPECT_EQ(invoke("tabs_create", Json{{"url", url}, {"active", true}})["error"],
                  "A tab cannot open a javascript: address.");
    }
    EXPECT_EQ(invoke("tabs_update", Json{{"tabId", nullptr}, {"props", {{"url", "file:///etc/passwd"}}}})["error"],
              "A tab cannot open a file: address; open the file from your file manager instead.");
    EXPECT_EQ(invoke("tabs_query", Json{{"info", Json::object()}}).size(), 1u);
    EXPECT_EQ(active_tab()["url"], "ql://localhost/newtab");

    // Nor can a page in the tab lead it there: the new-tab page's search field sends a file
    // address, then a web page loads, and going back finds the new-tab page, not the file.
    wait_until("tab-0", "return !!document.getElementById('sform');");
    eval("tab-0", "document.getElementById('q').value = 'file:///etc/passwd';"
                  "document.getElementById('sform').requestSubmit(); return true;");
    navigate(server.url("/a"));
    wait_loaded(server.url("/a"));
    EXPECT_TRUE(invoke("tabs_back", Json{{"tabId", nullptr}}).is_null());
    wait_loaded("ql://localhost/newtab");
}

TEST_F(BrowserProgram, TheShellShortcutsWorkWhileAPageHasTheKeyboard) {
    navigate(server.url("/a"));
    wait_loaded(server.url("/a"));
    // The tab can look loaded while the page before is still the document: the key counter goes
    // into /a's own.
    wait_until("tab-0", "if (location.href !== " + dump_json(Json(server.url("/a"))) +
                            " || document.readyState !== 'complete') return false;"
                            "if (window.__keys === undefined) {"
                            "  window.__keys = 0; document.addEventListener('keydown', () => __keys++, true);"
                            "}"
                            "return true;");
    auto press = [&](const std::string& focus, const std::string& key, Json mods) {
        Json request{{"op", "key"}, {"label", "main"}, {"focus", focus}, {"key", key}};
        for (auto it = mods.begin(); it != mods.end(); ++it) request[it.key()] = it.value();
        auto r = program.request(request);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        return r ? *r : Json();
    };
    press("tab-0", "t", {{"ctrl", true}});
    // Ctrl+W closes the active tab: the new one, once it is shown.
    wait_until("main", "const t = await __VELMORA__.invoke('tabs_query', {info: {}});"
                       "return t.length === 2 && t[1].active;");
    press("tab-1", "w", {{"ctrl", true}});
    wait_until("main", "const t = await __VELMORA__.invoke('tabs_query', {info: {}});"
                       "return t.length === 1 && t[0].active;");
    // Ctrl+L takes the keyboard to the address bar, from the page and from the side panel.
    for (const char* from : {"tab-0", "sidebar"}) {
        eval("main", "document.getElementById('address').blur(); return true;");
        EXPECT_EQ(press(from, "l", {{"ctrl", true}}), "main") << from;
        wait_until("main", "return document.activeElement === document.getElementById('address');");
    }
    // Other keys stay the page's.
    press("tab-0", "x", Json::object());
    wait_until("tab-0", "return __keys === 1;");
    eval("tab-0", "location.href = '/b'; return true;");
    wait_loaded(server.url("/b"));
    const size_t mark = update_mark();
    press("tab-0", "Left", {{"alt", true}});
    wait_loaded_since(mark, server.url("/a"));
}

// Counts the pixels of the accent colour (the new-tab page's tile icons) in the browser area.
size_t accent_pixels(const fs::path& png) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return 0;
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    size_t n = 0;
    for (int y = 88; y < h; ++y)
        for (int x = 380; x < w; ++x) {
            const uint32_t px = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
            const int r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
            if (r > 200 && g > 80 && g < 160 && b < 110) ++n;
        }
    cairo_surface_destroy(s);
    return n;
}

TEST_F(BrowserProgram, TheNewTabPageShowsItsTiles) {
    navigate(server.url("/a"));
    wait_loaded(server.url("/a"));
    navigate(server.url("/b"));
    wait_loaded(server.url("/b"));
    EXPECT_FALSE(invoke("shell_run_command", Json{{"cmd", "new-tab"}}).contains("error"));
    wait_loaded("ql://localhost/newtab");
    wait_until("tab-1", "return document.querySelectorAll('.tile').length === 8;");
    EXPECT_EQ(dump_json(eval("tab-1", "return Array.from(document.querySelectorAll('.sech'), (e) => e.textContent);")),
              R"(["Your workspace","Frequently visited"])");
    EXPECT_EQ(dump_json(eval("tab-1", "return Array.from(document.querySelectorAll('.grid')[1].querySelectorAll('.tname'),"
                                      " (e) => e.textContent);")),
              R"(["Page B","Page A"])");

    // The window's picture shows the tiles in the browser area.
    const fs::path png = program.home() / "newtab.png";
    size_t accent = 0;
    for (int i = 0; i < 100 && accent < 5000; ++i) {
        auto shot = program.request(Json{{"op", "snapshot"}, {"label", "main"}, {"path", png.string()}});
        ASSERT_TRUE(shot.has_value()) << shot.error();
        accent = accent_pixels(png);
        if (accent < 5000) std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(accent, 5000u);  // eight 44-pixel icons in the accent colour

    // Typing in its search field opens the address in that tab.
    eval("tab-1", "document.getElementById('q').value = " + dump_json(Json(server.url("/a"))) +
                      "; document.getElementById('sform').requestSubmit(); return true;");
    wait_loaded(server.url("/a"));
}

// The window's picture at its start-up size, kept with the test's artifacts.
void keep_snapshot(Program& program, const std::string& name) {
    const fs::path dir = VELMORA_ARTIFACT_DIR;
    fs::create_directories(dir);
    auto shot = program.request(Json{{"op", "snapshot"}, {"label", "main"}, {"path", (dir / name).string()}});
    ASSERT_TRUE(shot.has_value()) << shot.error();
    EXPECT_EQ((*shot)["width"], 1360);
    EXPECT_EQ((*shot)["height"], 900);
}

TEST_F(BrowserProgram, TheWindowAndTheNewTabPageShareTheTheme) {
    const std::string dark = "rgb(20, 23, 21)";
    const std::string light = "rgb(242, 240, 233)";
    const std::string background = "return getComputedStyle(document.body).backgroundColor;";
    wait_until("tab-0", "return document.querySelectorAll('.tile').length > 0;");
    wait_until("main", "return document.documentElement.dataset.theme === 'dark';");
    EXPECT_EQ(eval("main", background), dark);
    const std::string page_colour = "return getComputedStyle(document.documentElement).getPropertyValue('--bg').trim();";
    EXPECT_EQ(eval("tab-0", page_colour), "#141715");
    // The address bar takes the toolbar's free width.
    const Json width = eval("main", "return document.getElementById('address').getBoundingClientRect().width;");
    EXPECT_GT(width.get<double>(), 900.0);
    keep_snapshot(program, "browser-dark.png");

    eval("main", "const s = (await __VELMORA__.invoke('storage_get', {area: 'local', keys: ['settings']})).settings || {};"
                 "s.theme = 'light'; await __VELMORA__.invoke('storage_set', {area: 'local', items: {settings: s}}); return true;");
    wait_until("main", "return document.documentElement.dataset.theme === 'light';");
    EXPECT_EQ(eval("main", background), light);
    invoke("tabs_reload", Json{{"tabId", nullptr}});
    wait_until("tab-0", "return document.documentElement.dataset.theme === 'light' && document.querySelectorAll('.tile').length > 0;");
    EXPECT_EQ(eval("tab-0", page_colour), "#f2f0e9");
    keep_snapshot(program, "browser-light.png");
}

// A stored session of ten tabs with the last one active.
struct RestoredSession : BrowserProgram {
    void seed_store() override {
        Json tabs = Json::array();
        for (int i = 0; i < 10; ++i) tabs.push_back(server.url("/t" + std::to_string(i)));
        fs::create_directories(program.data_dir());
        std::ofstream(program.data_dir() / "ai-velmora-os-store.json")
            << dump_json(Json{{"__session", {{"tabs", tabs}, {"activeIndex", 9}}}});
    }
    bool starts_on_new_tab() override { return false; }
};

TEST_F(RestoredSession, TheFirstEightTabsComeBackWithTheLastOfThemActive) {
    wait_until("main", "return document.querySelectorAll('.tab').length === 8;");
    const Json tabs = invoke("tabs_query", Json{{"info", Json::object()}});
    ASSERT_EQ(tabs.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(tabs[static_cast<size_t>(i)]["url"], server.url("/t" + std::to_string(i)));
    EXPECT_TRUE(tabs[7]["active"].get<bool>());
    wait_loaded(server.url("/t7"));
    EXPECT_EQ(active_tab()["title"], "Tab 7");
    // The active tab's view sits in the browser area, the others off-screen.
    auto rect = program.request(Json{{"op", "rect"}, {"label", "tab-7"}});
    ASSERT_TRUE(rect.has_value());
    EXPECT_EQ((*rect)["x"], 380);
    EXPECT_EQ((*program.request(Json{{"op", "rect"}, {"label", "tab-0"}}))["x"], -32000);
}

}  // namespace
}  // namespace velmora
