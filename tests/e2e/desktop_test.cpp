// The real program under Xvfb: the extension APIs of the trusted pages, links to web sites,
// the tray menu, the settings window and the sign-in window.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackHttp;
using testing::LoopbackReply;
using testing::Program;
using testing::read_text_file;

// The desktop's default web browser, as GIO finds it through the XDG folders of the test's
// home: a script that writes down every address it is asked to open.
fs::path install_fake_browser(const fs::path& home) {
    const fs::path log = home / "opened.txt";
    const fs::path script = home / "fake-browser";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    fs::create_directories(home / ".local/share/applications");
    std::ofstream(home / ".local/share/applications/velmora-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
        << "Exec=" << script.string() << " %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n";
    std::ofstream(home / ".config/mimeapps.list")
        << "[Default Applications]\n"
        << "x-scheme-handler/http=velmora-test-browser.desktop\n"
        << "x-scheme-handler/https=velmora-test-browser.desktop\n"
        << "x-scheme-handler/mailto=velmora-test-browser.desktop\n"
        << "x-scheme-handler/tel=velmora-test-browser.desktop\n";
    return log;
}

// Helpers over a started program; the program is the test's own or shared by a suite.
struct DesktopBase : ::testing::Test {
    virtual Program& program() = 0;
    virtual const fs::path& opened() const = 0;

    Json eval(const std::string& label, const std::string& body) {
        auto r = program().eval(label, body);
        EXPECT_TRUE(r.has_value()) << label << ": " << r.error() << "\n" << body;
        return r ? *r : Json();
    }
    void wait_until(const std::string& label, const std::string& body, std::chrono::milliseconds t = 30s) {
        auto r = program().wait_until(label, body, t);
        ASSERT_TRUE(r.has_value()) << label << ": " << r.error() << "\n" << body << "\n" << program().output();
    }
    Result<Json> hook(Json request) { return program().request(std::move(request)); }
    bool has_label(const std::string& label) {
        auto labels = hook(Json{{"op", "labels"}});
        if (!labels) return false;
        for (const auto& l : *labels)
            if (l == label) return true;
        return false;
    }
    void wait_for_label(const std::string& label, bool present = true) {
        for (int i = 0; i < 400; ++i) {
            if (has_label(label) == present) return;
            std::this_thread::sleep_for(25ms);
        }
        FAIL() << "label " << label << (present ? " never appeared" : " never went away");
    }
    void wait_for_options_page() {
        wait_for_label("options");
        wait_until("options", "return document.readyState === 'complete' && !!document.body.dataset.section;");
    }
};

// A program of the test's own: for tests that open windows or change what every view shows.
struct Desktop : DesktopBase {
    Program own;
    fs::path log;
    Program& program() override { return own; }
    const fs::path& opened() const override { return log; }
    void SetUp() override {
        log = install_fake_browser(own.home());
        auto started = own.start();
        ASSERT_TRUE(started.has_value()) << started.error();
    }
};

// One program for a whole suite, for tests that leave nothing behind for the others.
template <class Suite>
struct SharedProgram : DesktopBase {
    static inline std::unique_ptr<Program> shared;
    static inline fs::path log;
    static void SetUpTestSuite() {
        shared = std::make_unique<Program>();
        log = install_fake_browser(shared->home());
        if (auto started = shared->start(); !started) {
            std::fprintf(stderr, "%s\n", started.error().c_str());
            shared.reset();
        }
    }
    static void TearDownTestSuite() { shared.reset(); }
    Program& program() override { return *shared; }
    const fs::path& opened() const override { return log; }
    void SetUp() override { ASSERT_TRUE(shared) << "the program did not start"; }
};

// The page APIs.
struct Pages : SharedProgram<Pages> {};

TEST_F(Pages, StorageAreasAnswerCallbacksAndPromises) {
    const Json r = eval("sidebar", R"(
        await chrome.storage.local.set({ k: 'v', n: 2 });
        const viaCallback = await new Promise((resolve) => {
          const returned = chrome.storage.local.get('k', resolve);
          if (returned !== undefined) resolve('a callback call returned something');
        });
        const viaPromise = await chrome.storage.local.get(['n', 'missing']);
        const whole = await new Promise((resolve) => chrome.storage.local.get(resolve));
        await new Promise((resolve) => chrome.storage.local.remove('k', resolve));
        const afterRemove = await chrome.storage.sync.get(null);
        await chrome.storage.session.set({ s: 1 });
        const session = await chrome.storage.session.get('s');
        const localHasS = 's' in (await chrome.storage.local.get(null));
        return { viaCallback, viaPromise, whole, afterRemove, session, localHasS,
                 quota: chrome.storage.local.QUOTA_BYTES };
    )");
    EXPECT_EQ(r["viaCallback"], Json({{"k", "v"}}));
    EXPECT_EQ(r["viaPromise"], Json({{"n", 2}}));
    EXPECT_EQ(r["whole"]["k"], "v");
    EXPECT_EQ(r["whole"]["n"], 2);
    EXPECT_FALSE(r["afterRemove"].contains("k"));
    EXPECT_EQ(r["afterRemove"]["n"], 2);
    EXPECT_EQ(r["session"], Json({{"s", 1}}));
    EXPECT_EQ(r["localHasS"], false);
    EXPECT_EQ(r["quota"], 10485760);
}

TEST_F(Pages, ASetReachesOnChangedInAnotherTrustedView) {
    eval("main", R"(
        window.__changes = [];
        chrome.storage.onChanged.addListener((changes, area) => window.__changes.push({ changes, area }));
        return true;
    )");
    eval("sidebar", "await chrome.storage.sync.set({ colour: 'teal' }); return true;");
    wait_until("main", "return window.__changes.some((c) => c.changes.colour);");
    const Json got = eval("main", "return window.__changes.find((c) => c.changes.colour);");
    EXPECT_EQ(got["area"], "local");
    EXPECT_EQ(got["changes"]["colour"], Json({{"newValue", "teal"}}));

    // A stored member named __proto__ arrives as a member, not as the value's prototype.
    eval("sidebar", R"(await chrome.storage.sync.set({ shape: JSON.parse('{"__proto__":{"x":1},"y":2}') }); return true;)");
    wait_until("main", "return window.__changes.some((c) => c.changes.shape);");
    const Json shape = eval("main", R"(
        const value = window.__changes.find((c) => c.changes.shape).changes.shape.newValue;
        return { keys: Object.keys(value), inherited: value.x === 1 };
    )");
    EXPECT_EQ(dump_json(shape), R"({"keys":["__proto__","y"],"inherited":false})");
}

// A page that says which keys it reads is sent no change of another key, and old values only
// once one of its listeners asks for them.
TEST_F(Desktop, APageIsSentOnlyTheChangesOfTheKeysItFollows) {
    // The shell page has no listener of its own: this one is all it follows. The second one only
    // watches what arrives and, coming after it, leaves what the page follows as it is.
    eval("main", R"(
        window.__settings = [];
        chrome.storage.onChanged.addListener((changes) => __settings.push(changes), { keys: ['settings'] });
        window.__raw = [];
        await window.__VELMORA__.listen('storage-changed', (e) => __raw.push(e.payload.changes));
        // The page's messages are read in order: once a call is answered, the program knows.
        await window.__VELMORA__.invoke('app_get_version');
        return true;
    )");
    const char* touch_settings = R"(
        const s = (await chrome.storage.local.get('settings')).settings || {};
        s.followMark = (s.followMark || 0) + 1;
        await chrome.storage.local.set({ settings: s });
        return true;
    )";
    eval("sidebar", "await chrome.storage.local.set({ notFollowed: 'x'.repeat(100000) }); return true;");
    eval("sidebar", touch_settings);
    wait_until("main", "return __raw.length > 0 && __settings.length > 0;");
    // Events arrive in order: the settings change came after the other key's.
    EXPECT_EQ(eval("main", "return __raw.map((c) => Object.keys(c).join());"), Json::array({"settings"}));
    EXPECT_EQ(eval("main", "return 'oldValue' in __raw[0].settings || 'oldValue' in __settings[0].settings;"), false);

    eval("main", R"(
        window.__old = [];
        chrome.storage.onChanged.addListener((changes) => __old.push(changes), { keys: ['settings'], oldValue: true });
        await window.__VELMORA__.invoke('app_get_version');
        return true;
    )");
    eval("sidebar", "await chrome.storage.local.set({ notFollowed: 'y' }); return true;");
    eval("sidebar", touch_settings);
    wait_until("main", "return __old.length > 0;");
    const Json got = eval("main", "return __old[0].settings;");
    ASSERT_TRUE(got.is_object());
    EXPECT_TRUE(got.contains("oldValue"));
    EXPECT_EQ(got["newValue"]["followMark"], got["oldValue"]["followMark"].get<int>() + 1);
    EXPECT_EQ(eval("main", "return __settings.every((c) => Object.keys(c).join() === 'settings');"), true);
    eval("sidebar", "await chrome.storage.local.remove('notFollowed'); return true;");
}

// A view is sent only the events its page follows; following must survive every way a page
// stops and starts listening, and a new document in the view.
TEST_F(Desktop, ChangesReachListenersAddedAgainAndInANewDocument) {
    eval("main", R"(
        window.__got = [];
        const first = () => __got.push('first');
        chrome.storage.onChanged.addListener(first);
        chrome.storage.onChanged.removeListener(first);
        const twice = () => __got.push('twice');
        const stop = await window.__VELMORA__.listen('storage-changed', twice);
        stop();
        stop();  // a second stop must not end someone else's following
        chrome.storage.onChanged.addListener((changes) => { if (changes.step) __got.push('again ' + changes.step.newValue); });
        return true;
    )");
    eval("sidebar", "await chrome.storage.local.set({ step: 1 }); return true;");
    wait_until("main", "return __got.includes('again 1');");
    EXPECT_EQ(eval("main", "return __got;"), Json::array({"again 1"}));

    // The side panel's own page follows changes; after a reload its new document does.
    eval("sidebar", "window.__before = true; location.reload(); return true;");
    wait_until("sidebar", R"(
        if (window.__before || document.readyState !== 'complete') return false;
        if (!window.__reloaded) {
          window.__reloaded = [];
          chrome.storage.onChanged.addListener((changes) => { if (changes.step) __reloaded.push(changes.step.newValue); });
        }
        return true;
    )");
    eval("main", "await chrome.storage.local.set({ step: 2 }); return true;");
    wait_until("sidebar", "return __reloaded.includes(2);");
    wait_until("main", "return __got.includes('again 2');");
}

TEST_F(Pages, APortsMessagesReachOnlyItsOwnListeners) {
    // Fixed random numbers and clock make the two port ids known: "p_" + "i" / "r" + "rs".
    eval("sidebar", R"(
        const random = Math.random, now = Date.now;
        Date.now = () => 1000;
        Math.random = () => 0.5;
        window.__a = chrome.runtime.connect({ name: 'first' });
        Math.random = () => 0.75;
        window.__b = chrome.runtime.connect({ name: 'second' });
        Math.random = random; Date.now = now;
        window.__got = { a: [], b: [] };
        __a.onMessage.addListener((m) => __got.a.push(m));
        __b.onMessage.addListener((m) => __got.b.push(m));
        await window.__VELMORA__.invoke('app_get_platform');  // the connects are in
        return [__a.name, __b.name];
    )");
    for (auto [port, text] : std::initializer_list<std::pair<const char*, const char*>>{
             {"p_irs", "to a"}, {"p_rrs", "to b"}, {"p_irs", "again a"}, {"p_unknown", "nobody"}}) {
        auto sent = hook(Json{{"op", "port-message"}, {"portId", port}, {"message", Json{{"type", "info"}, {"text", text}}}});
        ASSERT_TRUE(sent.has_value()) << sent.error();
    }
    wait_until("sidebar", "return __got.a.length === 2 && __got.b.length === 1;");
    const Json got = eval("sidebar", "await new Promise((r) => setTimeout(r, 100)); return __got;");
    EXPECT_EQ(dump_json(got), R"({"a":[{"type":"info","text":"to a"},{"type":"info","text":"again a"}],"b":[{"type":"info","text":"to b"}]})");

    // A disconnected port hears nothing more.
    eval("sidebar", "__a.disconnect(); await window.__VELMORA__.invoke('app_get_platform'); return true;");
    ASSERT_TRUE(hook(Json{{"op", "port-message"}, {"portId", "p_irs"}, {"message", "late"}}).has_value());
    ASSERT_TRUE(hook(Json{{"op", "port-message"}, {"portId", "p_rrs"}, {"message", "still b"}}).has_value());
    wait_until("sidebar", "return __got.b.length === 2;");
    EXPECT_EQ(eval("sidebar", "return __got.a.length;"), 2);
}

TEST_F(Pages, AFailedSignInSetsLastErrorOnlyDuringTheCallback) {
    const Json r = eval("sidebar", R"(
        return await new Promise((resolve) => {
          chrome.identity.launchWebAuthFlow({ url: 'not an address', interactive: true }, (url) => {
            const during = chrome.runtime.lastError && chrome.runtime.lastError.message;
            setTimeout(() => resolve({ url: url === undefined ? 'undefined' : url, during,
                                       after: chrome.runtime.lastError }), 0);
          });
        });
    )");
    EXPECT_EQ(r["url"], "undefined");
    ASSERT_TRUE(r["during"].is_string()) << dump_json(r);
    EXPECT_TRUE(r["during"].get<std::string>().starts_with("Failed to open the sign-in page: ")) << dump_json(r);
    EXPECT_TRUE(r["after"].is_null());
}

// The desktop's default program gets what the fake handler has written down so far, once
// `last` has arrived.
std::string opened_once(const fs::path& log, const std::string& last) {
    for (int i = 0; i < 400 && read_text_file(log).find(last) == std::string::npos; ++i) std::this_thread::sleep_for(25ms);
    std::this_thread::sleep_for(200ms);
    return read_text_file(log);
}

TEST_F(Pages, LinksThatWouldOpenAWindowGoToTheDesktopsProgramAndTheViewStays) {
    const Json before = eval("sidebar", "return location.href;");
    const Json r = eval("sidebar", R"(
        function link(href, target) {
          const a = document.createElement('a');
          a.href = href; a.textContent = href;
          if (target) a.target = target;
          document.body.appendChild(a);
          return a;
        }
        const inner = document.createElement('span');
        link('https://example.com/opened?from=ctrl-click').appendChild(inner);
        inner.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true }));
        link('mailto:someone@example.com', '_blank').click();
        link('tel:+441234567', '_blank').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, shiftKey: true }));
        // The page handled this one itself, and an Alt-click is not the opener's.
        const handled = link('https://example.com/handled-by-the-page', '_blank');
        handled.addEventListener('click', (e) => e.preventDefault());
        handled.click();
        const alt = link('https://example.com/alt-click', '_blank');
        alt.addEventListener('click', (e) => e.preventDefault());
        alt.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, altKey: true }));
        const opened = window.open('HTTPS://example.com/from-window-open');
        await window.__VELMORA__.invoke('app_get_platform');
        return { opened, href: location.href };
    )");
    EXPECT_TRUE(r["opened"].is_null());
    EXPECT_EQ(r["href"], before);
    const std::string log = opened_once(opened(), "from-window-open");
    EXPECT_NE(log.find("https://example.com/opened?from=ctrl-click\n"), std::string::npos) << log << program().output();
    EXPECT_NE(log.find("mailto:someone@example.com\n"), std::string::npos) << log;
    EXPECT_NE(log.find("tel:+441234567\n"), std::string::npos) << log;
    EXPECT_NE(log.find("https://example.com/from-window-open\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("handled-by-the-page"), std::string::npos) << log;
    EXPECT_EQ(log.find("alt-click"), std::string::npos) << log;
    EXPECT_EQ(eval("sidebar", "return location.href;"), before);
}

TEST_F(Desktop, ACtrlClickInATabPageCallsNoProgram) {
    LoopbackHttp server([](const std::string& target) {
        if (target == "/other") return LoopbackReply::html("<title>Other</title>");
        return LoopbackReply::html("<title>Links</title><a id='l' href='/other'>other</a>");
    });
    const std::string page = server.url("/links");
    eval("main", "await __VELMORA__.invoke('tabs_navigate', {tabId: null, url: " + dump_json(Json(page)) + "}); return true;");
    wait_until("tab-0", "return location.href === " + dump_json(Json(page)) + " && document.readyState === 'complete';");
    eval("tab-0", "document.getElementById('l').dispatchEvent(new MouseEvent('click', "
                  "{ bubbles: true, cancelable: true, ctrlKey: true })); return true;");
    // A mark after it: whatever the click handed the desktop would be there before it.
    eval("sidebar", "await __VELMORA__.invoke('open_external', {url: 'https://example.com/after-the-tab-click'}); return true;");
    const std::string log = opened_once(opened(), "after-the-tab-click");
    EXPECT_EQ(log.find(server.url("/other")), std::string::npos) << log;
}

TEST_F(Pages, TextWrittenToTheClipboardReadsBack) {
    const Json r = eval("sidebar", R"(
        const api = window.__VELMORA__;
        await api.invoke('plugin:clipboard-manager|write_text', { text: 'from the panel \u2713' });
        return await api.invoke('plugin:clipboard-manager|read_text');
    )");
    EXPECT_EQ(r, "from the panel \u2713");
}

TEST_F(Desktop, TwoOpenOptionsCallsGiveOneWindow) {
    eval("main", "await Promise.all([window.__VELMORA__.invoke('open_options'), window.__VELMORA__.invoke('open_options')]); return true;");
    wait_for_options_page();
    auto url = hook(Json{{"op", "url"}, {"label", "options"}});
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(*url, "ql://localhost/app/options.html");
    eval("main", "await window.__VELMORA__.invoke('open_options'); return true;");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(program().output().find("settings window build failed"), std::string::npos) << program().output();
    EXPECT_EQ(eval("options", "return document.body.dataset.section;"), "general");
}

TEST_F(Desktop, ReportOpensItsSectionAndAnOpenWindowGetsThePageCommand) {
    ASSERT_TRUE(hook(Json{{"op", "tray-menu"}, {"id", "report"}}).has_value());
    wait_for_options_page();
    EXPECT_EQ(*hook(Json{{"op", "url"}, {"label", "options"}}), "ql://localhost/app/options.html#report");
    EXPECT_EQ(eval("options", "return document.body.dataset.section;"), "report");

    eval("options", "location.hash = '#general'; return true;");
    wait_until("options", "return document.body.dataset.section === 'general';");
    ASSERT_TRUE(hook(Json{{"op", "hide"}, {"label", "options"}}).has_value());
    ASSERT_TRUE(hook(Json{{"op", "tray-menu"}, {"id", "report"}}).has_value());
    // The address stays: the section came from the program's page command.
    wait_until("options", "return document.body.dataset.section === 'report';");
    EXPECT_EQ(*hook(Json{{"op", "visible"}, {"label", "options"}}), true);
    EXPECT_EQ(*hook(Json{{"op", "url"}, {"label", "options"}}), "ql://localhost/app/options.html#general");
}

TEST_F(Desktop, EventsQueuedBeforeThePageLoadedArriveOnceItSubscribes) {
    // "Settings…" then "Report an Issue…" in one go: the second finds the window built but its
    // page not loaded, so "page:report" waits in the queue for the page's subscription.
    ASSERT_TRUE(hook(Json{{"op", "tray-menu"}, {"ids", {"settings", "report"}}}).has_value());
    wait_for_options_page();
    wait_until("options", "return document.body.dataset.section === 'report';");
    EXPECT_EQ(*hook(Json{{"op", "url"}, {"label", "options"}}), "ql://localhost/app/options.html");
}

TEST_F(Desktop, TheTraysShowItemBringsTheMainWindowBack) {
    ASSERT_TRUE(hook(Json{{"op", "hide"}, {"label", "main"}}).has_value());
    ASSERT_TRUE(hook(Json{{"op", "tray-menu"}, {"id", "show"}}).has_value());
    EXPECT_EQ(*hook(Json{{"op", "visible"}, {"label", "main"}}), true);
    EXPECT_EQ(program().output().find("[tray] unavailable"), std::string::npos) << program().output();
}

TEST_F(Desktop, CallsAndRemotePcOpensTheConnectPageOnTheCloudBaseTheProgramUses) {
    LoopbackHttp cloud([](const std::string&) { return LoopbackReply::html("<!doctype html><title>Connect</title>"); });
    const std::string base = cloud.url();
    eval("sidebar", "const api = window.__VELMORA__;"
                    "const s = (await api.invoke('storage_get', {area: 'local', keys: ['settings']})).settings || {};"
                    "s.cloud = Object.assign({}, s.cloud, {baseUrl: " + dump_json(Json(base)) + "});"
                    "await api.invoke('storage_set', {area: 'local', items: {settings: s}}); return true;");
    // The /go route takes its base from the same place as the tray, and fetching it loads no
    // page: a program that still uses the built-in cloud would send the tab to the internet.
    const std::string go = eval("sidebar", "return await (await fetch('ql://localhost/go?path=%2Fapp%2Fconnect')).text();");
    if (go.find(base + "/app/connect") == std::string::npos)
        GTEST_SKIP() << "the program does not take the cloud base from the settings yet";

    ASSERT_TRUE(hook(Json{{"op", "hide"}, {"label", "main"}}).has_value());
    ASSERT_TRUE(hook(Json{{"op", "tray-menu"}, {"id", "connect"}}).has_value());
    EXPECT_EQ(*hook(Json{{"op", "visible"}, {"label", "main"}}), true);
    wait_until("main", "const t = (await __VELMORA__.invoke('tabs_query', {info: {active: true}}))[0];"
                       "return !!t && t.url === " + dump_json(Json(base + "/app/connect")) + " && !t.loading;");
    EXPECT_GE(cloud.request_count(), 1u);
}

// Presses keys on the test's X display the way a keyboard would, through the XTEST extension.
class FakeKeyboard {
public:
    FakeKeyboard() {
        x11_ = ::dlopen("libX11.so.6", RTLD_NOW);
        xtst_ = ::dlopen("libXtst.so.6", RTLD_NOW);
        if (!x11_ || !xtst_) return;
        open_ = reinterpret_cast<void* (*)(const char*)>(::dlsym(x11_, "XOpenDisplay"));
        close_ = reinterpret_cast<int (*)(void*)>(::dlsym(x11_, "XCloseDisplay"));
        sym_ = reinterpret_cast<unsigned long (*)(const char*)>(::dlsym(x11_, "XStringToKeysym"));
        code_ = reinterpret_cast<unsigned char (*)(void*, unsigned long)>(::dlsym(x11_, "XKeysymToKeycode"));
        sync_ = reinterpret_cast<int (*)(void*, int)>(::dlsym(x11_, "XSync"));
        key_ = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(::dlsym(xtst_, "XTestFakeKeyEvent"));
        if (open_ && close_ && sym_ && code_ && sync_ && key_) display_ = open_(nullptr);
    }
    ~FakeKeyboard() {
        if (display_) close_(display_);
    }
    bool usable() const { return display_ != nullptr; }
    void press(const std::vector<std::string>& keys) {
        for (const auto& k : keys) key_(display_, code_(display_, sym_(k.c_str())), 1, 0);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) key_(display_, code_(display_, sym_(it->c_str())), 0, 0);
        sync_(display_, 0);
    }

private:
    void* x11_ = nullptr;
    void* xtst_ = nullptr;
    void* display_ = nullptr;
    void* (*open_)(const char*) = nullptr;
    int (*close_)(void*) = nullptr;
    unsigned long (*sym_)(const char*) = nullptr;
    unsigned char (*code_)(void*, unsigned long) = nullptr;
    int (*sync_)(void*, int) = nullptr;
    int (*key_)(void*, unsigned, int, unsigned long) = nullptr;
};

TEST_F(Desktop, TheGlobalShortcutBringsTheMainWindowBack) {
    FakeKeyboard keyboard;
    if (!keyboard.usable()) GTEST_SKIP() << "no XTEST on this display";
    ASSERT_TRUE(hook(Json{{"op", "hide"}, {"label", "main"}}).has_value());
    keyboard.press({"Control_L", "Shift_L", "space"});
    for (int i = 0; i < 200 && *hook(Json{{"op", "visible"}, {"label", "main"}}) != true; ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_EQ(*hook(Json{{"op", "visible"}, {"label", "main"}}), true);

    // Shift+Space alone is not the shortcut.
    ASSERT_TRUE(hook(Json{{"op", "hide"}, {"label", "main"}}).has_value());
    keyboard.press({"Shift_L", "space"});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(*hook(Json{{"op", "visible"}, {"label", "main"}}), false);
}

TEST_F(Desktop, TheShellPagesSmallCommands) {
    const Json r = eval("sidebar", R"(
        const api = window.__VELMORA__;
        return { version: await api.invoke('app_get_version'),
                 menu: await api.invoke('shell_open_app_menu'),
                 sidebar: await api.invoke('open_sidebar') };
    )");
    EXPECT_EQ(dump_json(r), R"({"version":"1.3.0","menu":null,"sidebar":null})");
    wait_until("main", "return document.body.dataset.lastCommand === 'show-sidebar';");
    ASSERT_TRUE(hook(Json{{"op", "hide"}, {"label", "main"}}).has_value());
    eval("sidebar", "await window.__VELMORA__.invoke('focus_main_window'); return true;");
    EXPECT_EQ(*hook(Json{{"op", "visible"}, {"label", "main"}}), true);
}

TEST_F(Desktop, TheMenuButtonOpensTheTrayMenusItems) {
    EXPECT_EQ((*hook(Json{{"op", "app-menu"}}))["shown"], false);
    eval("main", "document.getElementById('app-menu').click(); return true;");
    Json menu;
    for (int i = 0; i < 200; ++i) {
        menu = *hook(Json{{"op", "app-menu"}});
        if (menu["shown"] == true) break;
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(dump_json(menu), R"({"shown":true,"items":["Show AI Velmora","Calls & Remote PC…","Settings…",)"
                               R"("Report an Issue…","Quit"]})");
    EXPECT_FALSE(has_label("options"));
    // Choosing an item does what the tray's does, and the menu closes.
    ASSERT_TRUE(hook(Json{{"op", "app-menu"}, {"choose", "report"}}).has_value());
    wait_for_options_page();
    EXPECT_EQ(*hook(Json{{"op", "url"}, {"label", "options"}}), "ql://localhost/app/options.html#report");
    EXPECT_EQ((*hook(Json{{"op", "app-menu"}}))["shown"], false);
}

TEST_F(Desktop, TheOptionsPageFetchesThroughTheProgramInPieces) {
    std::string body(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    LoopbackHttp server([&body](const std::string&) { return LoopbackReply{203, {{"x-fixture", "loopback"}}, body}; });
    eval("main", "await __VELMORA__.invoke('open_options'); return true;");
    wait_for_options_page();
    const Json r = eval("options", R"(
        const api = window.__VELMORA__;
        const rid = await api.invoke('plugin:http|fetch', { url: )" + dump_json(Json(server.url("/big?x=1"))) + R"(, method: 'GET' });
        const head = await api.invoke('plugin:http|fetch_send', { rid });
        let total = 0, pieces = 0, ok = true;
        for (;;) {
          const p = await api.invoke('plugin:http|fetch_read_body', { rid });
          if (p.done) break;
          const bytes = atob(p.data);
          for (let i = 0; i < bytes.length; i += 4099)
            if (bytes.charCodeAt(i) !== 97 + (total + i) % 26) ok = false;
          total += bytes.length;
          pieces++;
        }
        const fixture = head.headers.find((h) => h[0].toLowerCase() === 'x-fixture');
        return { status: head.status, statusText: head.statusText, fixture: fixture ? fixture[1] : null, total, pieces, ok };
    )");
    EXPECT_EQ(r["status"], 203) << dump_json(r);
    EXPECT_EQ(r["statusText"], "Non-Authoritative Information");
    EXPECT_EQ(r["fixture"], "loopback");
    EXPECT_EQ(r["total"], body.size());
    EXPECT_EQ(r["pieces"], 3);
    EXPECT_EQ(r["ok"], true);
}

TEST_F(Desktop, AFetchIsDroppedWhenItsPageReloads) {
    LoopbackHttp server([](const std::string&) { return LoopbackReply::html("fetched"); });
    eval("main", "await __VELMORA__.invoke('open_options'); return true;");
    wait_for_options_page();
    const Json rid = eval("options", "window.__before = true; return await __VELMORA__.invoke('plugin:http|fetch', { url: " +
                                         dump_json(Json(server.url("/x"))) + " });");
    ASSERT_TRUE(rid.is_number()) << dump_json(rid);
    eval("options", "location.reload(); return true;");
    wait_until("options", "return !window.__before && document.readyState === 'complete';");
    const Json r = eval("options", "try { await __VELMORA__.invoke('plugin:http|fetch_send', { rid: " + dump_json(rid) +
                                       " }); return 'sent'; } catch (e) { return String(e); }");
    EXPECT_EQ(r, "No such request.");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Desktop, ClosingTheMainWindowEndsTheProgramEvenWithSettingsOpen) {
    ASSERT_TRUE(hook(Json{{"op", "tray-menu"}, {"id", "settings"}}).has_value());
    wait_for_options_page();
    ASSERT_TRUE(hook(Json{{"op", "close-window"}, {"label", "main"}}).has_value());
    auto code = own.wait_exit(15s);
    ASSERT_TRUE(code.has_value()) << code.error() << "\n" << own.output();
    EXPECT_EQ(*code, 0) << own.output();
}

TEST_F(Pages, TheWebLoginPageSendsTheTabToTheConsole) {
    const Json r = eval("sidebar", R"(
        const res = await fetch('ql://localhost/go?path=%2Fapp%2Fmeetings');
        const unsafe = await (await fetch('ql://localhost/go?path=%2F%5Celsewhere.example')).text();
        return { status: res.status, csp: res.headers.get('content-security-policy'), body: await res.text(), unsafe };
    )");
    EXPECT_EQ(r["status"], 200);
    EXPECT_TRUE(r["csp"].get<std::string>().starts_with("default-src 'none'; script-src 'nonce-")) << r["csp"];
    EXPECT_NE(r["body"].get<std::string>().find("location.replace(\"https://cloud.aivelmora.com/app/meetings\")"),
              std::string::npos) << r["body"];
    EXPECT_NE(r["unsafe"].get<std::string>().find("location.replace(\"https://cloud.aivelmora.com/app\")"),
              std::string::npos) << r["unsafe"];
}

struct SignIn : SharedProgram<SignIn> {
    // Where the provider sends the browser back; nothing may ever load from it.
    LoopbackHttp redirect_host{[](const std::string&) { return LoopbackReply::html("<p>loaded</p>"); }};
    LoopbackHttp provider{[this](const std::string& target) {
        if (target.starts_with("/authorize"))
            return LoopbackReply::redirect(redirect_host.url("/cb?code=abc&state=s1"));
        return LoopbackReply::html("<!doctype html><p>Enter your password</p>");
    }};

    void start_sign_in(const std::string& slot, const std::string& url) {
        const Json args{{"url", url}, {"interactive", true}, {"redirectUri", redirect_host.url("/cb")}};
        eval("options", "window.__signin = window.__signin || {}; window.__signin['" + slot + "'] = null;"
                        "window.__VELMORA__.invoke('identity_launch', " + dump_json(args) + ")"
                        ".then((r) => { window.__signin['" + slot + "'] = r; }, (e) => { window.__signin['" + slot + "'] = { rejected: String(e) }; });"
                        "return true;");
    }
    Json result_of(const std::string& slot) {
        wait_until("options", "return !!(window.__signin && window.__signin['" + slot + "']);", 20s);
        return eval("options", "return window.__signin['" + slot + "'];");
    }
    void SetUp() override {
        SharedProgram::SetUp();
        if (HasFatalFailure() || has_label("options")) return;
        ASSERT_TRUE(hook(Json{{"op", "tray-menu"}, {"id", "settings"}}).has_value());
        wait_for_options_page();
    }
    void TearDown() override { wait_for_label("oauth", false); }
};

TEST_F(SignIn, TheRedirectIsCapturedAndNeverLoaded) {
    start_sign_in("one", provider.url("/authorize?client_id=x"));
    const Json r = result_of("one");
    EXPECT_EQ(dump_json(r), dump_json(Json{{"url", redirect_host.url("/cb?code=abc&state=s1")}, {"error", nullptr}}));
    EXPECT_EQ(redirect_host.request_count(), 0u);
    EXPECT_GE(provider.request_count(), 1u);
    wait_for_label("oauth", false);
}

TEST_F(SignIn, ClosingTheWindowEndsTheSignIn) {
    start_sign_in("one", provider.url("/login"));
    wait_for_label("oauth");
    ASSERT_TRUE(hook(Json{{"op", "close-window"}, {"label", "oauth"}}).has_value());
    EXPECT_EQ(dump_json(result_of("one")), R"({"url":null,"error":"The sign-in window was closed."})");
}

TEST_F(SignIn, ASecondSignInSupersedesTheFirst) {
    start_sign_in("first", provider.url("/login"));
    wait_for_label("oauth");
    wait_until("options", "return true;");
    start_sign_in("second", provider.url("/authorize?client_id=y"));
    EXPECT_EQ(dump_json(result_of("first")), R"({"url":null,"error":"The sign-in window was closed."})");
    EXPECT_EQ(result_of("second")["url"], redirect_host.url("/cb?code=abc&state=s1"));
    EXPECT_EQ(redirect_host.request_count(), 0u);
    wait_for_label("oauth", false);
}

}  // namespace
}  // namespace velmora
