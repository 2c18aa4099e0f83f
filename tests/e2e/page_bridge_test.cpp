// The page bridge in the real program: the tab script reads and operates fixture pages served on
// 127.0.0.1, answers come back through page_bridge, and the page's own scripts cannot reach it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/page_bridge_fixtures.hpp"
#include "shell/browser/page_bridge.hpp"
#include "support/hook_connection.hpp"
#include "support/loopback_http.hpp"
#include "support/program.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::HookConnection;
using testing::LoopbackHttp;
using testing::LoopbackReply;
using testing::Program;

// The fixture pages by path; the query is not part of the match. No page is cached, so every
// load reaches the server.
LoopbackReply fixture_page(const std::string& target) {
    static const std::map<std::string, std::string, std::less<>> pages{
        {"/form", testing::kFormPage},
        {"/text", testing::kTextPage},
        {"/plain", testing::kPlainPage},
        {"/submitted", "<!doctype html><title>Submitted</title><p>Thanks.</p>"},
    };
    const auto it = pages.find(target.substr(0, target.find('?')));
    if (it == pages.end()) return {404, {{"content-type", "text/plain"}, {"cache-control", "no-store"}}, "not found"};
    LoopbackReply reply = LoopbackReply::html(it->second);
    reply.headers.emplace_back("cache-control", "no-store");
    return reply;
}

// The requests go to a slot the tab strip leaves alone (its first tab is in slot 0 and is
// placed in the browser area), so the view keeps its start-up size of 900 × 700.
class PageBridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new LoopbackHttp(fixture_page);
        program_ = new Program();
        auto started = program_->start();
        ASSERT_TRUE(started.has_value()) << started.error();
    }
    static void TearDownTestSuite() {
        delete program_;
        delete server_;
        program_ = nullptr;
        server_ = nullptr;
    }

    Program& program() { return *program_; }
    LoopbackHttp& server() { return *server_; }

    Result<Json> in_content(const std::string& label, const std::string& body) {
        return program().eval(label, body, kContentWorld);
    }
    Result<Json> in_page(const std::string& label, const std::string& body) { return program().eval(label, body); }

    // Loads the page and waits until the tab script is ready in it.
    void load(const std::string& label, const std::string& path) {
        const std::string url = server().url(path);
        // Marks the page being left, so that its readiness is not mistaken for the new one's.
        (void)in_content(label, "window.__leaving = true; return true;");
        auto r = program().request(Json{{"op", "load"}, {"label", label}, {"url", url}});
        ASSERT_TRUE(r.has_value()) << r.error();
        const std::string ready = "return !window.__leaving && location.href === " + dump_json(Json(url)) +
                                  " && document.readyState === 'complete' && typeof window.__avoContentDeliver === 'function';";
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto done = in_content(label, ready);
            if (done && done->is_boolean() && done->get<bool>()) return;
            std::this_thread::sleep_for(20ms);
        }
        auto seen = in_content(label, "return {href: location.href, state: document.readyState, leaving: !!window.__leaving,"
                                      " deliver: typeof window.__avoContentDeliver};");
        FAIL() << "page " << path << " did not get ready in " << label << ": "
               << (seen ? dump_json(*seen) : seen.error());
    }

    // Sends the message through the page bridge as native code does, and answers the reply.
    Result<Json> send(const std::string& label, const Json& message, Json timing = Json::object()) {
        return program().request(Json{{"op", "page_request"}, {"label", label}, {"message", message}, {"timing", timing}});
    }

    // Waits until the expression, run in the content world, is true.
    void wait_in_content(const std::string& label, const std::string& expression) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto done = in_content(label, "return !!(" + expression + ");");
            if (done && done->is_boolean() && done->get<bool>()) return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "never true in " << label << ": " << expression;
    }

    static LoopbackHttp* server_;
    static Program* program_;
};

LoopbackHttp* PageBridge::server_ = nullptr;
Program* PageBridge::program_ = nullptr;

// One row a request: the page it runs on, what the page's own script does first, the request,
// the answer expected, and a check run in the page's own world afterwards.
struct ActionCase {
    const char* name;
    const char* path;
    const char* before;  // page-world script run before the request; may be empty
    Json message;
    Json want;           // the whole answer
    const char* after;   // page-world expression that must be true afterwards; may be empty
};

TEST_F(PageBridge, ActionsOperateThePageAsItsOwnListenersSeeThem) {
    const std::string next = server().url("/next?x=1");
    const std::vector<ActionCase> cases = {
        {"read_page lists the visible enabled elements with their labels", "/form", "",
         Json{{"action", "read_page"}},
         Json{{"ok", true},
              {"data",
               {{"url", server().url("/form")},
                {"title", "Form fixture"},
                {"elements",
                 {"[0] <a href=" + next + "> Next page", "[1] <a> Script link", "[2] <button> Press me",
                  "[3] <input type=text> Your name", "[4] <input type=password> Password", "[5] <textarea> notes",
                  "[6] <div> Editor", "[7] <select> r", "[8] <input type=checkbox> on",
                  "[9] <div role=button> Choose fruit", "[10] <input> Search", "[11] <input type=file> Upload"}},
                {"text", "Order form\n\nFill in the form below.\n\nNext page Script link Press me Disabled  Transparent    \n \nChoose fruit\n\n"}}}},
         ""},
        {"click presses the element once", "/form", "", Json{{"action", "click"}, {"index", 2}},
         Json{{"ok", true}, {"data", "Clicked [2] Press me"}}, "window.clicks === 1"},
        {"click on a checkbox toggles it once", "/form", "", Json{{"action", "click"}, {"index", 8}},
         Json{{"ok", true}, {"data", "Clicked [8] on"}}, "document.getElementById('agree').checked && seen.join() === 'agree:click:true'"},
        {"an index from no snapshot asks for a new reading", "/form", "", Json{{"action", "click"}, {"index", 40}},
         Json{{"ok", false}, {"error", "No element at index 40. Call read_page again."}}, ""},
        {"fill sets the value through the page's own listeners", "/form", "",
         Json{{"action", "fill"}, {"index", 3}, {"text", "Ada Lovelace"}},
         Json{{"ok", true}, {"data", "Filled [3] with \"Ada Lovelace\""}},
         "document.getElementById('name').value === 'Ada Lovelace' && seen.join() === 'name:input:Ada Lovelace,name:change:Ada Lovelace'"},
        {"fill of editable content sets its text", "/form", "", Json{{"action", "fill"}, {"index", 6}, {"text", "Dear Sir"}},
         Json{{"ok", true}, {"data", "Filled [6] with \"Dear Sir\""}}, "seen.join() === 'editor:input:Dear Sir'"},
        {"human fill types character by character", "/form", "",
         Json{{"action", "fill"}, {"index", 5}, {"text", "hi!"}, {"human", true}},
         Json{{"ok", true}, {"data", "Filled [5] with \"hi!\""}},
         "seen.join() === 'notes:input:h,notes:input:hi,notes:input:hi!,notes:change:hi!'"},
        {"native select picks by text", "/form", "", Json{{"action", "select_option"}, {"index", 7}, {"value", " dark BLUE "}},
         Json{{"ok", true}, {"data", "Selected \"Dark blue\""}},
         "document.getElementById('colour').value === 'b' && seen.join() === 'colour:input:b,colour:change:b'"},
        {"native select without a match", "/form", "", Json{{"action", "select_option"}, {"index", 7}, {"value", "Purple"}},
         Json{{"ok", false}, {"error", "No option matching \"Purple\"."}}, "document.getElementById('colour').value === 'r'"},
        {"custom dropdown opens and picks the option", "/form", "",
         Json{{"action", "select_option"}, {"index", 9}, {"value", "banana"}},
         Json{{"ok", true}, {"data", "Selected \"Banana split\" from the dropdown."}},
         "seen.join() === 'fruit:open,fruit:Banana split'"},
        {"custom dropdown without a match", "/form", "", Json{{"action", "select_option"}, {"index", 9}, {"value", "Cherry"}},
         Json{{"ok", false},
              {"error", "Opened the dropdown but found no option matching \"Cherry\". Try: click the dropdown, read_page, then click the option by its index."}},
         "seen.join() === 'fruit:open'"},
        {"press_key Enter submits the form", "/form", "document.getElementById('q').value = 'otters'; document.getElementById('q').focus();",
         Json{{"action", "press_key"}, {"key", "Enter"}}, Json{{"ok", true}, {"data", "Pressed Enter on <input>."}},
         "seen.join() === 'q:keydown:Enter:13'"},
        {"press_key refuses other keys", "/form", "", Json{{"action", "press_key"}, {"key", "Space"}},
         Json{{"ok", false}, {"error", "Unsupported key: Space."}}, ""},
        {"press_key Backspace deletes before the caret", "/form",
         "const q = document.getElementById('q'); q.value = 'cats'; q.focus(); q.setSelectionRange(4, 4);",
         Json{{"action", "press_key"}, {"key", "Backspace"}}, Json{{"ok", true}, {"data", "Pressed Backspace on <input>."}},
         "seen.join() === 'q:keydown:Backspace:8,q:input:cat'"},
        {"set_file attaches to the file input", "/form", "",
         Json{{"action", "set_file"}, {"data", "aGVsbG8gd29ybGQ="}, {"mediaType", "text/plain"}, {"name", "hello.txt"}},
         Json{{"ok", true}, {"data", "Attached \"hello.txt\" (0 KB) to the page's file input."}},
         "seen.join() === 'upload:input:1,upload:change:1,upload:file:hello.txt:text/plain:11'"},
        {"set_file with bad data", "/form", "", Json{{"action", "set_file"}, {"data", "%%%"}},
         Json{{"ok", false}, {"error", "Could not attach the file: The string contains invalid characters."}}, ""},
        {"set_file on a page without a file input", "/plain", "", Json{{"action", "set_file"}, {"data", "aGk="}},
         Json{{"ok", false},
              {"error", "No file input found on this page. If there is an upload button, click it first, then try again."}},
         ""},
        {"find_text lists visible matches with context", "/text", "", Json{{"action", "find_text"}, {"query", " FOX "}},
         Json{{"ok", true},
              {"data", "Found 2 match(es) for \"FOX\" (first scrolled into view):\n"
                       "1. The quick brown fox jumps over the lazy dog near the riverb…\n"
                       "2. Another fox appears."}},
         ""},
        {"find_text without a match", "/text", "", Json{{"action", "find_text"}, {"query", "badger"}},
         Json{{"ok", true}, {"data", "No matches found for \"badger\"."}}, ""},
        {"find_text with an empty query", "/text", "", Json{{"action", "find_text"}, {"query", "  "}},
         Json{{"ok", false}, {"error", "Empty search query."}}, ""},
        {"read_selection with nothing selected", "/plain", "", Json{{"action", "read_selection"}},
         Json{{"ok", true}, {"data", "(nothing selected)"}}, ""},
        {"scroll", "/plain", "", Json{{"action", "scroll"}, {"direction", "down"}}, Json{{"ok", true}, {"data", "Scrolled down."}}, ""},
        {"an unknown action", "/plain", "", Json{{"action", "dance"}}, Json{{"ok", false}, {"error", "Unknown action: dance"}}, ""},
        {"page_metrics", "/plain", "", Json{{"action", "page_metrics"}}, Json{{"ok", true}, {"data", {{"dpr", 1}, {"vw", 900}, {"vh", 700}}}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load("tab-5", c.path);
        if (*c.before) {
            ASSERT_TRUE(in_page("tab-5", c.before).has_value());
        }
        // Actions work on the elements of the last reading, as the agent's tools do.
        if (c.message.value("action", "") != "read_page") {
            ASSERT_TRUE(send("tab-5", Json{{"action", "read_page"}}).has_value());
        }
        auto answer = send("tab-5", c.message);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        // Member order too: the answer reaches native code as the page built it.
        EXPECT_EQ(dump_json(*answer), dump_json(c.want));
        if (*c.after) {
            auto check = in_page("tab-5", std::string("return (") + c.after + ") || JSON.stringify(window.seen);");
            ASSERT_TRUE(check.has_value()) << check.error();
            EXPECT_TRUE(check->is_boolean() && check->get<bool>()) << "page saw " << dump_json(*check);
        }
    }
}

TEST_F(PageBridge, EnterInASearchFieldSubmitsItsForm) {
    load("tab-5", "/form");
    ASSERT_TRUE(in_page("tab-5", "const q = document.getElementById('q'); q.value = 'otters'; q.focus(); return true;").has_value());
    auto answer = send("tab-5", Json{{"action", "press_key"}, {"key", "Enter"}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const std::string submitted = server().url("/submitted?q=otters");
    for (int i = 0; i < 200; ++i) {
        auto url = program().request(Json{{"op", "url"}, {"label", "tab-5"}});
        if (url && *url == submitted) return;
        std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "the form was not submitted";
}

TEST_F(PageBridge, ReadingAPageWithoutElementsGivesItsTextCutShort) {
    load("tab-5", "/text");
    auto answer = send("tab-5", Json{{"action", "read_page"}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const Json& data = (*answer)["data"];
    EXPECT_EQ(dump_json(data["elements"]), "[]");
    const std::string text = data["text"].get<std::string>();
    EXPECT_EQ(text.size(), 6000u);
    EXPECT_EQ(text.rfind("The quick brown fox jumps", 0), 0u);
    EXPECT_EQ(text.find("hidden fox"), std::string::npos);
}

TEST_F(PageBridge, PointerActionsWorkAtAPointOfThePage) {
    load("tab-5", "/form");
    auto centre = in_page("tab-5", "const r = document.getElementById('agree').getBoundingClientRect();"
                                   " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
    ASSERT_TRUE(centre.has_value()) << centre.error();
    const int x = (*centre)[0].get<int>();
    const int y = (*centre)[1].get<int>();
    const std::string at = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";

    auto moved = send("tab-5", Json{{"action", "move_mouse"}, {"x", x}, {"y", y}});
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(dump_json(*moved), dump_json(Json{{"ok", true}, {"data", "Moved the pointer to " + at + ". Hovering <input> \"on\"."}}));

    auto clicked = send("tab-5", Json{{"action", "click_at"}, {"x", x}, {"y", y}});
    ASSERT_TRUE(clicked.has_value()) << clicked.error();
    EXPECT_EQ(dump_json(*clicked), dump_json(Json{{"ok", true}, {"data", "Clicked <input> \"on\" at " + at + "."}}));
    // One click: the box is ticked, not ticked and unticked again.
    auto seen = in_page("tab-5", "return document.getElementById('agree').checked + ' ' + seen.join();");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->get<std::string>(), "true agree:click:true");

    auto nothing = send("tab-5", Json{{"action", "click_at"}, {"x", 5000}, {"y", 5000}});
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(dump_json(*nothing), dump_json(Json{{"ok", false}, {"error", "Nothing clickable at (5000, 5000)."}}));

    auto boxes = send("tab-5", Json{{"action", "element_boxes"}});
    ASSERT_TRUE(boxes.has_value()) << boxes.error();
    const Json& data = (*boxes)["data"];
    EXPECT_EQ(data["vw"], 900);
    EXPECT_EQ(data["vh"], 700);
    EXPECT_EQ(data["url"], server().url("/form"));
    ASSERT_GE(data["boxes"].size(), 1u);
    const Json& first = data["boxes"][0];
    EXPECT_EQ(first["i"], 0);
    EXPECT_EQ(first["label"], "Next page");
    for (const auto& box : data["boxes"]) {
        EXPECT_GE(box["x"].get<int>(), 0);
        EXPECT_GT(box["w"].get<int>(), 0);
        EXPECT_LE(box["x"].get<int>() + box["w"].get<int>(), 900);
    }
}

TEST_F(PageBridge, TheFirstAnswerOfAListenerCountsAndAThrowingListenerAnswersItsError) {
    load("tab-5", "/plain");
    // The content script's own listener answers later; these answer at once.
    ASSERT_TRUE(in_content("tab-5", "chrome.runtime.onMessage.addListener((msg, sender, reply) => {"
                                    " if (msg.action === 'twice') { reply({ok: true, data: sender.id}); reply('second'); }"
                                    " if (msg.action === 'throws') throw new Error('listener broke'); }); return true;")
                    .has_value());
    auto twice = send("tab-5", Json{{"action", "twice"}});
    ASSERT_TRUE(twice.has_value()) << twice.error();
    EXPECT_EQ(dump_json(*twice), R"({"ok":true,"data":"ai-velmora-os-desktop"})");
    auto throws = send("tab-5", Json{{"action", "throws"}});
    ASSERT_TRUE(throws.has_value()) << throws.error();
    EXPECT_EQ(dump_json(*throws), R"({"ok":false,"error":"listener broke"})");
}

TEST_F(PageBridge, APageWithoutTheContentScriptAnswersNullAfterTheLooks) {
    load("tab-5", "/plain");
    ASSERT_TRUE(in_content("tab-5", "delete window.__avoContentDeliver; window.__looks = 0;"
                                    " Object.defineProperty(window, '__avoContentDeliver', {configurable: true,"
                                    " get() { window.__looks += 1; return undefined; }}); return true;")
                    .has_value());
    auto answer = send("tab-5", Json{{"action", "read_page"}}, Json{{"attempts", 4}, {"intervalMs", 20}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->is_null());
    auto looks = in_content("tab-5", "return window.__looks;");
    ASSERT_TRUE(looks.has_value());
    EXPECT_EQ(*looks, 4);
}

TEST_F(PageBridge, ASilentListenerTimesOutAtTheDeadlineAndItsLateAnswerIsDropped) {
    load("tab-5", "/plain");
    ASSERT_TRUE(in_content("tab-5", "window.__avoContentDeliver = function (rid) { window.__held = rid; }; return true;").has_value());
    auto answer = send("tab-5", Json{{"action", "read_page"}}, Json{{"deadlineMs", 300}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->is_null());
    auto late = in_content("tab-5", "return await window.__VELMORA__.invoke('page_bridge',"
                                    " {kind: 'response', payload: {reqId: window.__held, resp: 'late'}});");
    ASSERT_TRUE(late.has_value()) << late.error();
    EXPECT_TRUE(late->is_null());
}

TEST_F(PageBridge, ThePagesOwnScriptsCannotSeeOrCallTheBridge) {
    load("tab-5", "/plain");
    auto probe = in_page("tab-5", R"js(
        const found = [];
        if (typeof window.__avoContentDeliver !== 'undefined') found.push('__avoContentDeliver');
        if (typeof window.__VELMORA__ !== 'undefined') found.push('__VELMORA__');
        if (typeof window.__brellixLoaded !== 'undefined') found.push('__brellixLoaded');
        if (window.chrome && window.chrome.runtime && window.chrome.runtime.onMessage) found.push('chrome.runtime.onMessage');
        const handlers = window.webkit && window.webkit.messageHandlers;
        for (const name of ['velmora', 'velmora_velmora-content']) {
          try {
            if (handlers && handlers[name]) { await handlers[name].postMessage(JSON.stringify({cmd: 'page_bridge', args: {}})); found.push(name + ' answered'); }
          } catch (e) { found.push(name + ' threw'); }
        }
        return found;
    )js");
    ASSERT_TRUE(probe.has_value()) << probe.error();
    EXPECT_EQ(dump_json(*probe), "[]");

    // A page that defines the delivery function in its own world does not get the requests.
    ASSERT_TRUE(in_page("tab-5", "window.__avoContentDeliver = () => { window.stolen = true; }; return true;").has_value());
    auto answer = send("tab-5", Json{{"action", "read_selection"}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(dump_json(*answer), R"j({"ok":true,"data":"(nothing selected)"})j");
    auto stolen = in_page("tab-5", "return window.stolen === true;");
    ASSERT_TRUE(stolen.has_value());
    EXPECT_FALSE(stolen->get<bool>());
}

TEST_F(PageBridge, AForgedAnswerFromAnotherTabLeavesTheRequestPending) {
    load("tab-5", "/plain");
    load("tab-1", "/plain");
    // tab-0 holds the request; tab-1 learns its id, as a page guessing ids would.
    ASSERT_TRUE(in_content("tab-5", "window.__avoContentDeliver = function (rid) { window.__held = rid; }; return true;").has_value());
    HookConnection waiting(program().home() / "hook.sock");
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.send(Json{{"op", "page_request"}, {"label", "tab-5"}, {"message", {{"action", "read_page"}}}}));
    wait_in_content("tab-5", "window.__held");
    auto id = in_content("tab-5", "return window.__held;");
    ASSERT_TRUE(id.has_value());

    const std::string forge = "return await window.__VELMORA__.invoke('page_bridge', {kind: 'response', payload: {reqId: " +
                              dump_json(*id) + ", resp: {ok: true, data: 'forged'}}});";
    auto forged = in_content("tab-1", forge);
    ASSERT_TRUE(forged.has_value()) << forged.error();
    EXPECT_TRUE(forged->is_null());

    // Still waiting: the asked tab's own answer is the one that arrives.
    auto genuine = in_content("tab-5", "return await window.__VELMORA__.invoke('page_bridge', {kind: 'response',"
                                       " payload: {reqId: window.__held, resp: {ok: true, data: 'genuine'}}});");
    ASSERT_TRUE(genuine.has_value()) << genuine.error();
    auto answer = waiting.receive();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(dump_json(*answer), R"({"ok":true,"data":"genuine"})");
}

}  // namespace
}  // namespace velmora
