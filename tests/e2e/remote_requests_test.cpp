// The account cloud's requests in the real program linked to a fake cloud on 127.0.0.1, as the
// person at this computer meets them: with the side panel open a command is asked about on a card
// there (allowed for this one request, with no "Always"), and approving it sends the command's
// output to the cloud; with no panel a message dialog asks, and its refusal reaches the cloud; a
// card whose panel crashed or navigated away becomes a dialog. A flood of commands shows a few
// cards at a time with one line saying how many wait, and few notifications. A tool call that
// reads a tab is asked about in words, and a refusal sends nothing of the page; what ran without
// a question is a line in the panel, also in one opened later. An incoming call brings the
// minimized main window back, once for rings close together. Pictures of the card and the lines
// go to the artifact folder.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/panel_program.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_notification_service.hpp"
#include "support/loopback_http.hpp"
#include "support/mini_window_manager.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;

constexpr const char* kDeviceId = "5d8a9c3e-2f41-4b7a-9e06-1c2d3e4f5a6b";
constexpr const char* kRequestId = "6f1c2a10-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

constexpr const char* kPageSecret = "The vault code is 4711.";

class RemoteRequests : public testing::PanelProgram {
protected:
    FakeCloud cloud;
    testing::LoopbackHttp site{[](const std::string&) {
        return testing::LoopbackReply::html(std::string("<!doctype html><title>Example Domain</title><p>") + kPageSecret + "</p>");
    }};

    // The first tab shows the site's page; its id.
    int64_t open_the_page() {
        const Json id = eval("main", "const t = (await __VELMORA__.invoke('tabs_query', {info: {}}))[0];"
                                     "await __VELMORA__.invoke('tabs_navigate', {tabId: t.id, url: " +
                                         dump_json(Json(site.url("/page"))) + "}); return t.id;");
        EXPECT_TRUE(id.is_number_integer()) << dump_json(id);
        const int64_t tab = id.is_number_integer() ? id.get<int64_t>() : -1;
        EXPECT_TRUE(wait_until("main", "const t = await __VELMORA__.invoke('tabs_get', {tabId: " + std::to_string(tab) +
                                           "}); return !!t && t.title === 'Example Domain' && !t.loading;"));
        return tab;
    }

    void set_os_automation(const std::string& mode) {
        eval("sidebar", "const s = (await chrome.storage.local.get('settings')).settings || {};"
                        "s.osAutomation = " + dump_json(Json(mode)) + "; await chrome.storage.local.set({ settings: s });"
                        "return true;");
    }

    void send_tool_call(const std::string& id, const std::string& tool) {
        cloud.send(dump_json(Json{{"type", "mcp_call"}, {"id", id}, {"server", ""}, {"tool", tool}, {"args", Json::object()}}));
    }

    // The mcp_result of the request id, parsed; null when none came in time.
    Json tool_result(const std::string& id) {
        const auto text = cloud.wait_for_text(
            [&](std::string_view t) { return t.find("\"mcp_result\"") != std::string_view::npos && t.find(id) != std::string_view::npos; },
            30s);
        return text ? Json::parse(*text) : Json();
    }

    bool page_text_sent() {
        for (const std::string& text : cloud.received())
            if (text.find("4711") != std::string::npos) return true;
        return false;
    }

    ::testing::AssertionResult wait_for_line(const std::string& text) {
        return wait_until("sidebar", "return [...document.querySelectorAll('#messages .notice-line')]"
                                     ".some((e) => e.textContent === " + dump_json(Json(text)) + ");");
    }

    // A session at the fake and remote control on, stored as the link would store them; the
    // device socket then opens with its greeting.
    void link(const std::string& os_automation) {
        const Json session = cloud.stored_session(kDeviceId);
        eval("sidebar", "const s = (await chrome.storage.local.get('settings')).settings || {};"
                        "s.remoteControl = 'on'; s.osAutomation = " + dump_json(Json(os_automation)) + ";"
                        "await chrome.storage.local.set({ cloudSession: " + dump_json(session) + ", settings: s });"
                        "return true;");
        ASSERT_TRUE(cloud.wait_for_text("\"type\":\"hello\"", 30s)) << program->output();
    }

    void send_exec(const std::string& command, const std::string& id = kRequestId) {
        cloud.send(dump_json(Json{{"type", "exec"}, {"id", id}, {"command", command}, {"cwd", ""}, {"timeout_ms", 30000}}));
    }

    Json dialogs() {
        auto shown = program->request(Json{{"op", "dialogs"}});
        EXPECT_TRUE(shown.has_value()) << (shown ? "" : shown.error());
        return shown ? *shown : Json::array();
    }
    // The dialogs once there are `n`, or what there are when none came in time.
    Json wait_for_dialogs(size_t n) {
        Json shown;
        for (int i = 0; i < 1200 && (shown = dialogs()).size() < n; ++i) std::this_thread::sleep_for(25ms);
        return shown;
    }

    // The messages of one type the cloud has received on the newest socket.
    std::vector<Json> received_of_type(const std::string& type) {
        std::vector<Json> out;
        for (const auto& frame : cloud.received()) {
            if (!frame.starts_with("text:")) continue;
            auto message = parse_json(frame.substr(5));
            if (message && message->is_object() && message->value("type", "") == type) out.push_back(std::move(*message));
        }
        return out;
    }
    bool wait_for_received(const std::string& type, size_t n, std::chrono::milliseconds timeout = 60s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (received_of_type(type).size() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(25ms);
        }
        return true;
    }
    std::optional<Json> wait_for_error_of(const std::string& id) {
        for (int i = 0; i < 2400; ++i) {
            for (const Json& e : received_of_type("error"))
                if (e.value("id", "") == id) return e;
            std::this_thread::sleep_for(25ms);
        }
        return std::nullopt;
    }
};

std::string flood_id(int i) { return fmt::format("00000000-0000-4000-8000-{:012d}", i); }

constexpr const char* kOpenCards = "#confirms .confirm.once:not(.resolved)";

TEST_F(RemoteRequests, WithThePanelOpenACommandIsAskedOnACardAndItsOutputReachesTheCloud) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link("ask"));
    send_exec("echo hello");
    ASSERT_TRUE(cloud.wait_for_text("\"type\":\"approval_pending\""));
    ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector('#confirms .confirm.once');"));
    EXPECT_EQ(text_of("sidebar", "#confirms .confirm .what"), "Run a command from your web account on this computer?");
    EXPECT_EQ(eval("sidebar", "return [...document.querySelectorAll('#confirms .confirm button')].map((b) => b.textContent);"),
              (Json{"Allow", "Deny"}))
        << "no Always for a request from outside";
    EXPECT_EQ(eval("sidebar", "return document.querySelector('#confirms .confirm dl.args').textContent.includes('echo hello');"),
              true);
    EXPECT_EQ(dialogs(), Json::array()) << "the card alone asks";
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("remote-command-card.png"));

    eval("sidebar", "document.querySelector('#confirms .confirm button[data-answer=allow]').click(); return true;");
    const auto result = cloud.wait_for_text("\"type\":\"result\"", 30s);
    ASSERT_TRUE(result) << program->output();
    EXPECT_EQ(*result, std::string(R"({"type":"result","id":")") + kRequestId +
                           R"(","exit_code":0,"stdout":"hello\n","stderr":"","truncated":false})");
    ASSERT_TRUE(wait_until("sidebar", "return !document.querySelector('#confirms .confirm:not(.resolved)');"));
}

TEST_F(RemoteRequests, WithThePanelClosedADialogAsksAndItsRefusalReachesTheCloud) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link("ask"));
    // The panel goes away as a closed page does: its port ends.
    eval("sidebar", "window.dispatchEvent(new PageTransitionEvent('pagehide')); return true;");
    send_exec("touch /nonexistent-folder/never");
    ASSERT_TRUE(cloud.wait_for_text("\"type\":\"approval_pending\""));
    Json shown;
    for (int i = 0; i < 400 && (shown = dialogs()).empty(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(shown.size(), 1u) << program->output();
    EXPECT_EQ(shown[0]["title"], "Run this on your computer?");
    EXPECT_EQ(shown[0]["text"], "Your AI Velmora account asked to run this on this computer:\n\ntouch /nonexistent-folder/never");
    EXPECT_EQ(shown[0]["buttons"], (Json{"Run it", "Don't run it"}));

    ASSERT_TRUE(program->request(Json{{"op", "answer_dialog"}, {"button", "Don't run it"}}).has_value());
    const auto refused = cloud.wait_for_text("\"type\":\"error\"", 30s);
    ASSERT_TRUE(refused) << program->output();
    EXPECT_EQ(*refused, std::string(R"({"type":"error","id":")") + kRequestId +
                            R"(","code":"not_approved","message":"The person at this computer did not approve this )"
                            R"(command. Ask them what to do instead — do not try another way to run it."})");
    EXPECT_EQ(dialogs(), Json::array());
}

// Under "ask" the account's read_page waits for the person, on a card that says in words which
// tab's page it would read; a refusal answers with the refusal alone, nothing of the page. The
// same call allowed does read it, and under "off" it is refused without a question.
TEST_F(RemoteRequests, AReadPageFromTheAccountAsksInWordsAndARefusalSendsNothingOfThePage) {
    ASSERT_NO_FATAL_FAILURE(start());
    const int64_t tab = open_the_page();
    ASSERT_NO_FATAL_FAILURE(link("ask"));

    const std::string refused_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
    send_tool_call(refused_id, "read_page");
    ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector('#confirms .confirm.once:not(.resolved)');"));
    EXPECT_EQ(text_of("sidebar", "#confirms .confirm .what"), "Read the page in tab " + std::to_string(tab) + ": Example Domain?");
    EXPECT_EQ(eval("sidebar", "return [...document.querySelectorAll('#confirms .confirm button')].map((b) => b.textContent);"),
              (Json{"Allow", "Deny"}));
    EXPECT_EQ(dialogs(), Json::array()) << "the card alone asks";
    EXPECT_FALSE(cloud.wait_for_text("\"mcp_result\"", 0ms)) << "no answer before the person's";
    EXPECT_FALSE(cloud.wait_for_text("\"approval_pending\"", 0ms)) << "a tool call's wire stays as it was";
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("remote-read-page-card.png"));

    eval("sidebar", "document.querySelector('#confirms .confirm:not(.resolved) button[data-answer=deny]').click(); return true;");
    EXPECT_EQ(tool_result(refused_id), (Json{{"type", "mcp_result"},
                                             {"id", refused_id},
                                             {"payload", "The user did not approve this action. Ask the user how to proceed."}}));
    EXPECT_FALSE(page_text_sent());

    const std::string allowed_id = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
    send_tool_call(allowed_id, "read_page");
    ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector('#confirms .confirm.once:not(.resolved)');"));
    eval("sidebar", "document.querySelector('#confirms .confirm:not(.resolved) button[data-answer=allow]').click(); return true;");
    const Json allowed = tool_result(allowed_id);
    ASSERT_TRUE(allowed["payload"].is_string()) << dump_json(allowed);
    EXPECT_NE(allowed["payload"].get<std::string>().find(kPageSecret), std::string::npos) << dump_json(allowed);

    set_os_automation("off");
    const std::string off_id = "9b2f0e3a-6c1d-4e8f-a7b5-3d2c1b0a9f8e";
    send_tool_call(off_id, "list_tabs");
    EXPECT_EQ(tool_result(off_id)["payload"],
              "System control is turned off. Enable it in Settings → Behavior → System control to allow this.");
    EXPECT_FALSE(wait_until("sidebar", "return !!document.querySelector('#confirms .confirm.once:not(.resolved)');", 0ms));
}

// Under "auto" what the account ran without a question is a notice line in the chat: the command,
// the tool in words. A panel that was not there gets the lines when it opens again.
TEST_F(RemoteRequests, WhatTheAccountRanUnaskedIsALineInThePanelAlsoOneOpenedLater) {
    ASSERT_NO_FATAL_FAILURE(start());
    const int64_t tab = open_the_page();
    ASSERT_NO_FATAL_FAILURE(link("auto"));

    send_exec("echo hello");
    ASSERT_TRUE(cloud.wait_for_text("\"type\":\"result\"", 30s)) << program->output();
    EXPECT_TRUE(wait_for_line("Your AI Velmora account ran: echo hello"));
    const std::string read_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
    send_tool_call(read_id, "read_page");
    const Json read = tool_result(read_id);
    ASSERT_TRUE(read["payload"].is_string()) << dump_json(read);
    EXPECT_NE(read["payload"].get<std::string>().find(kPageSecret), std::string::npos);
    EXPECT_TRUE(wait_for_line("Your AI Velmora account used a tool: Read the page in tab " + std::to_string(tab) +
                              ": Example Domain"));
    EXPECT_EQ(eval("sidebar", "return document.querySelectorAll('#confirms .confirm').length;"), 0);
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("remote-ran-lines.png"));

    // The panel goes away as a closed page does (its port's end is handled before the next call
    // of the page), a command runs, and the panel comes back.
    eval("sidebar", "window.dispatchEvent(new PageTransitionEvent('pagehide'));"
                    "await chrome.storage.local.get('settings'); return true;");
    cloud.send(dump_json(Json{{"type", "exec"}, {"id", "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d"}, {"command", "echo while away"},
                              {"cwd", ""}, {"timeout_ms", 30000}}));
    ASSERT_TRUE(cloud.wait_for_text("while away\\n", 30s)) << program->output();
    eval("sidebar", "setTimeout(() => location.reload(), 0); return true;");
    EXPECT_TRUE(wait_for_line("Your AI Velmora account ran: echo while away"));
}

TEST_F(RemoteRequests, AnIncomingCallBringsTheMainWindowBack) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link("ask"));
    testing::MiniWindowManager window_manager;
    auto managed = window_manager.start();
    ASSERT_TRUE(managed.has_value()) << managed.error();
    auto state = [&] { return program->request(Json{{"op", "window-state"}, {"label", "main"}}).value_or(Json()); };
    ASSERT_TRUE(program->request(Json{{"op", "minimize"}, {"label", "main"}}).has_value());
    for (int i = 0; i < 400 && state()["iconified"] != true; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(state()["iconified"], true) << "the window manager minimized it";
    cloud.send(R"({"type":"call_ring","call":"0f8fad5b-d9cb-469f-a165-70867728950e","from":"Lab PC.2"})");
    for (int i = 0; i < 400 && state()["iconified"] != false; ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(state(), (Json{{"visible", true}, {"iconified", false}}));
    EXPECT_TRUE(wait_until("sidebar", "return [...document.querySelectorAll('#messages *')]"
                                      ".some((e) => e.textContent === 'Incoming call from Lab PC.2.');"));
}

class PanelGone : public RemoteRequests {};

TEST_F(PanelGone, ACardOnAPanelThatCrashedOrNavigatedAwayBecomesADialogAndSoDoLaterQuestions) {
    struct Case {
        const char* what;
        Json op;
    };
    const std::vector<Case> cases{
        {"its web process ended", {{"op", "crash"}, {"label", "sidebar"}}},
        {"it loaded another page", {{"op", "load"}, {"label", "sidebar"}, {"url", "about:blank"}}},
    };
    const std::string asked = "Your AI Velmora account asked to run this on this computer:\n\n";
    ASSERT_NO_FATAL_FAILURE(start());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (i > 0) {
            ASSERT_NO_FATAL_FAILURE(restart());
            // The stored session connects again on its own; its socket is the one to talk on.
            ASSERT_TRUE(cloud.wait_for_connections(i + 1, 30s));
        }
        ASSERT_NO_FATAL_FAILURE(link("ask"));
        send_exec("touch /nonexistent-folder/first", flood_id(1));
        ASSERT_TRUE(wait_until("sidebar", std::string("return !!document.querySelector('") + kOpenCards + "');")) << c.what;
        ASSERT_EQ(dialogs(), Json::array()) << c.what;

        ASSERT_TRUE(program->request(c.op).has_value()) << c.what;
        Json shown = wait_for_dialogs(1);
        ASSERT_EQ(shown.size(), 1u) << c.what << ": the card moves to a dialog\n" << program->output();
        EXPECT_EQ(shown[0]["text"], asked + "touch /nonexistent-folder/first") << c.what;
        ASSERT_TRUE(program->request(Json{{"op", "answer_dialog"}, {"button", "Don't run it"}}).has_value());
        const auto first = wait_for_error_of(flood_id(1));
        ASSERT_TRUE(first) << c.what;
        EXPECT_EQ((*first)["code"], "not_approved");

        // With no panel to show it, the next question is a dialog from the start.
        send_exec("touch /nonexistent-folder/second", flood_id(2));
        shown = wait_for_dialogs(1);
        ASSERT_EQ(shown.size(), 1u) << c.what << "\n" << program->output();
        EXPECT_EQ(shown[0]["text"], asked + "touch /nonexistent-folder/second") << c.what;
        ASSERT_TRUE(program->request(Json{{"op", "answer_dialog"}, {"button", "Don't run it"}}).has_value());
        const auto second = wait_for_error_of(flood_id(2));
        ASSERT_TRUE(second) << c.what;
        EXPECT_EQ((*second)["code"], "not_approved");
    }
}

class Flood : public RemoteRequests {
protected:
    testing::FakeNotificationService notifications;
};

TEST_F(Flood, AThousandCommandsShowFiveCardsAtATimeOneWaitingLineAndFewNotifications) {
    auto listening = notifications.start();
    ASSERT_TRUE(listening.has_value()) << listening.error();
    // The flood is refused by silence within the test's time, the checks before that well inside it.
    program_env["VELMORA_TEST_APPROVAL_DEADLINE_MS"] = "40000";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link("ask"));
    const auto began = std::chrono::steady_clock::now();
    constexpr int kFlood = 1000;
    for (int i = 0; i < kFlood; ++i) send_exec("echo flood-" + std::to_string(i), flood_id(i));
    ASSERT_TRUE(wait_for_received("approval_pending", kFlood)) << "every request is told at once that it waits";

    ASSERT_TRUE(wait_for_text("sidebar", "#waiting-line", "995 more requests are waiting for your answer."));
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("remote-flood-waiting-line.png"));
    const std::string cards = std::string("return document.querySelectorAll('") + kOpenCards + "').length;";
    EXPECT_EQ(eval("sidebar", cards), 5);
    EXPECT_EQ(eval("sidebar", "return [...document.querySelectorAll('body *')].filter((e) => e.children.length === 0 &&"
                              " /requests? (is|are) waiting for your answer/.test(e.textContent)).length;"),
              1)
        << "one line says how many wait";
    EXPECT_EQ(dialogs(), Json::array()) << "the cards alone ask";

    // The panel still answers its person: a refusal goes out and the first one waiting takes its place.
    eval("sidebar", std::string("document.querySelector('") + kOpenCards + " button[data-answer=deny]').click(); return true;");
    ASSERT_TRUE(wait_for_received("error", 1));
    ASSERT_TRUE(wait_for_text("sidebar", "#waiting-line", "994 more requests are waiting for your answer."));
    EXPECT_TRUE(wait_until("sidebar", cards.substr(0, cards.size() - 1) + " === 5;"));

    // The rest are refused at their deadline, whether on a card or still waiting.
    ASSERT_TRUE(wait_for_received("error", kFlood, 120s)) << received_of_type("error").size();
    for (const Json& e : received_of_type("error")) EXPECT_EQ(e["code"], "not_approved") << dump_json(e);
    EXPECT_TRUE(wait_until("sidebar", "return document.getElementById('waiting-line').hidden;"));
    EXPECT_TRUE(wait_until("sidebar", cards.substr(0, cards.size() - 1) + " === 0;"));
    const auto elapsed = std::chrono::steady_clock::now() - began;
    const size_t shown = notifications.shown().size();
    EXPECT_GE(shown, 1u);
    EXPECT_LE(shown, 1 + static_cast<size_t>(elapsed / 10s)) << "at most one notification every ten seconds";

    // A single request after the flood asks as ever.
    const std::string later = "11111111-2222-4333-8444-555555555555";
    send_exec("echo later", later);
    ASSERT_TRUE(wait_until("sidebar", cards.substr(0, cards.size() - 1) + " === 1;"));
    eval("sidebar", std::string("document.querySelector('") + kOpenCards + " button[data-answer=allow]').click(); return true;");
    const auto result = cloud.wait_for_text("\"type\":\"result\"", 30s);
    ASSERT_TRUE(result) << program->output();
    EXPECT_EQ(*result, R"({"type":"result","id":")" + later + R"(","exit_code":0,"stdout":"later\n","stderr":"","truncated":false})");
}

TEST_F(RemoteRequests, RingsCloseTogetherBringTheMainWindowBackOnce) {
    program_env["VELMORA_TEST_RING_GAP_MS"] = "600000";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link("ask"));
    testing::MiniWindowManager window_manager;
    auto managed = window_manager.start();
    ASSERT_TRUE(managed.has_value()) << managed.error();
    auto state = [&] { return program->request(Json{{"op", "window-state"}, {"label", "main"}}).value_or(Json()); };
    auto minimize = [&] {
        ASSERT_TRUE(program->request(Json{{"op", "minimize"}, {"label", "main"}}).has_value());
        for (int i = 0; i < 400 && state()["iconified"] != true; ++i) std::this_thread::sleep_for(25ms);
        ASSERT_EQ(state()["iconified"], true) << "the window manager minimized it";
    };
    const std::string ring = R"({"type":"call_ring","call":"0f8fad5b-d9cb-469f-a165-70867728950e","from":"Lab PC.2"})";
    const std::string rung = "return [...document.querySelectorAll('#messages *')]"
                             ".filter((e) => e.textContent === 'Incoming call from Lab PC.2.').length";
    ASSERT_NO_FATAL_FAILURE(minimize());
    cloud.send(ring);
    for (int i = 0; i < 400 && state()["iconified"] != false; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(state()["iconified"], false) << "the first ring brings it back";

    ASSERT_NO_FATAL_FAILURE(minimize());
    for (int i = 0; i < 50; ++i) cloud.send(ring);
    // Each ring still reaches the panel, after the window was (or was not) brought back for it.
    ASSERT_TRUE(wait_until("sidebar", rung + " === 51;"));
    EXPECT_EQ(state()["iconified"], true) << "the rings after it leave the window where the person put it";
}

}  // namespace
}  // namespace velmora
