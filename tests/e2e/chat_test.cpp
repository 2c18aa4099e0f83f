// A chat in the real program, the way a person has one: the provider is chosen on the options
// page, a message is typed into the side panel, the answer streams in from a fake
// chat-completions server on 127.0.0.1, the conversation is back after a restart, and a tool
// that needs the user's word waits for Allow or Deny in the panel before it runs.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/panel_program.hpp"
#include "support/loopback_http.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::CapturedRequest;
using testing::FakeReply;
using testing::LoopbackHttp;
using testing::LoopbackReply;
using testing::Program;
using namespace testing;  // the panel programs' helpers

constexpr const char* kOnePixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Holds a stream half-way until the test lets it go on.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 30s, [&] { return open; });
    }
};

// The first piece at once, the rest once the gate opens.
FakeReply streamed_in_two(const std::string& first, const std::string& rest, std::shared_ptr<Gate> gate) {
    FakeReply r = FakeReply::sse({sse(chunk({{"role", "assistant"}, {"content", first}}))});
    auto left = std::make_shared<std::vector<std::string>>(
        std::vector<std::string>{sse(chunk({{"content", rest}})), sse(chunk(Json::object(), "stop")), "data: [DONE]\n\n"});
    r.generate = [gate, left, at = size_t{0}]() mutable -> std::optional<std::string> {
        if (at == 0) gate->wait();
        if (at >= left->size()) return std::nullopt;
        return (*left)[at++];
    };
    return r;
}

class ChatPanel : public testing::PanelProgram {
protected:
    LoopbackHttp site{[](const std::string&) {
        LoopbackReply r = LoopbackReply::html("<!doctype html><title>Landing</title><p>landed</p>");
        r.headers.emplace_back("cache-control", "no-store");
        return r;
    }};
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    void TearDown() override {
        gate->release();
        PanelProgram::TearDown();
    }

    std::string tab_url() {
        auto url = program->request(Json{{"op", "url"}, {"label", "tab-0"}});
        EXPECT_TRUE(url.has_value()) << url.error();
        return url ? url->get<std::string>() : "";
    }

    ::testing::AssertionResult settle_title() { return wait_for_text("sidebar", "#chats .chat.active .open", kTitle); }
};

TEST_F(ChatPanel, TheOptionsPageSetsTheProviderAndTheAnswerStreamsInAndComesBackAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(start());
    // A member the options page knows nothing of, to see that a save keeps it.
    eval("sidebar", "const s = (await chrome.storage.local.get('settings')).settings || {};"
                    "s.colour = 'teal'; s.maxSteps = 7; await chrome.storage.local.set({ settings: s }); return true;");

    ASSERT_NO_FATAL_FAILURE(open_options());
    eval("options", "location.hash = '#providers'; return true;");
    ASSERT_TRUE(wait_until("options", "return document.getElementById('health-score').textContent === '45';"));
    const Json saved = eval("options", std::string(kSetField) + R"(
        set('provider', 'custom', 'change');
        set('custom-base-url', )" + dump_json(Json(fake.url("/v1"))) + R"(, 'input');
        set('model', 'fake-model', 'input');
        set('key-custom', 'sk-custom-e2e', 'input');
        document.getElementById('save').click();
        return true;)");
    ASSERT_EQ(saved, true);
    ASSERT_TRUE(wait_for_text("options", "#save-result", "Saved."));
    // The whole setup is done now, and the key field shows only that a key is kept.
    ASSERT_TRUE(wait_until("options", "return document.getElementById('health-score').textContent === '100';"));
    auto options_shot = program->request(
        Json{{"op", "snapshot"}, {"label", "options"}, {"path", (artifact_dir() / "options-providers.png").string()}});
    EXPECT_TRUE(options_shot.has_value()) << options_shot.error();
    EXPECT_EQ(eval("options", "return document.getElementById('key-custom').value;"), "");
    EXPECT_EQ(text_of("options", "#key-custom-state"), "•••• set");
    const Json stored = eval("options", "return (await chrome.storage.local.get('settings')).settings;");
    EXPECT_EQ(stored["provider"], "custom");
    EXPECT_EQ(stored["custom"]["baseUrl"], fake.url("/v1"));
    EXPECT_EQ(stored["custom"]["apiKey"], "sk-custom-e2e");
    EXPECT_EQ(stored["models"]["custom"], kModel);
    EXPECT_EQ(stored["permissionMode"], "ask");
    EXPECT_EQ(stored["colour"], "teal");
    EXPECT_EQ(stored["maxSteps"], 7);

    // The answer arrives in two pieces; the panel shows the first while the second is held back.
    fake.reply(streamed_in_two("Hello", " from the fake.", gate));
    send("Say hello to the panel");
    ASSERT_TRUE(wait_for_text("sidebar", "#messages .msg.assistant", "Hello"));
    EXPECT_EQ(text_of("sidebar", "#messages .msg.user"), "Say hello to the panel");
    EXPECT_EQ(eval("sidebar", "return [document.getElementById('stop').hidden, document.getElementById('send').textContent];"),
              Json::array({false, "Queue"}));

    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("chat-streaming.png"));

    gate->release();
    ASSERT_TRUE(wait_for_text("sidebar", "#messages .msg.assistant", "Hello from the fake."));
    ASSERT_TRUE(wait_until("sidebar", "return document.getElementById('stop').hidden && "
                                      "document.getElementById('send').textContent === 'Send';"));
    EXPECT_EQ(eval("sidebar", "return document.querySelectorAll('#messages .msg.assistant').length;"), 1);

    const auto requests = streamed_requests(fake);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["model"], kModel);
    EXPECT_EQ(dump_json(requests[0]["messages"].back()), R"({"role":"user","content":"Say hello to the panel"})");
    EXPECT_EQ(fake.requests()[0].header("authorization").value_or(""), "Bearer sk-custom-e2e");
    // The title call names the conversation, and the list shows it.
    ASSERT_TRUE(settle_title());
    EXPECT_EQ(text_of("sidebar", "#chat-title"), kTitle);

    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(wait_for_text("sidebar", "#messages .msg.assistant", "Hello from the fake."));
    EXPECT_EQ(text_of("sidebar", "#messages .msg.user"), "Say hello to the panel");
    ASSERT_TRUE(settle_title());
    EXPECT_EQ(eval("sidebar", "return document.querySelectorAll('#messages .msg').length;"), 2);
}

TEST_F(ChatPanel, AToolThatAsksRunsOnlyAfterAllowAndNeverAfterDeny) {
    ASSERT_NO_FATAL_FAILURE(start());
    use_the_fake({{"baseUrl", fake.url("/v1")}});
    const std::string page = site.url("/landing");
    const std::string before = tab_url();
    ASSERT_NE(before, page);

    struct Case {
        const char* answer;
        bool with_enter;
        const char* reply;
        bool navigates;
    };
    for (auto [answer, with_enter, reply, navigates] : std::initializer_list<Case>{
             {"deny", true, "I left the page alone.", false},
             {"allow", false, "The landing page is open.", true},
         }) {
        SCOPED_TRACE(answer);
        const std::string call_id = std::string("call_") + answer;
        eval("sidebar", "window.__chats = document.querySelectorAll('#chats .chat').length;"
                        "document.getElementById('new-chat').click(); return true;");
        ASSERT_TRUE(wait_until("sidebar", "return document.querySelectorAll('#chats .chat').length === window.__chats + 1 &&"
                              " document.querySelector('#chats .chat.active .open').textContent === 'New chat' &&"
                              " document.querySelectorAll('#messages .msg').length === 0;"));
        const size_t streamed_before = streamed_requests(fake).size();
        fake.reply(streamed_tool_call(call_id, "navigate", Json{{"url", page}}));
        fake.reply(streamed_text(reply));
        send("Open the landing page", with_enter);

        // The question is up: nothing has run and the model has not been asked again.
        ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector('.confirm:not(.resolved) button[data-answer=\"" +
                                  std::string(answer) + "\"]');"));
        std::this_thread::sleep_for(300ms);
        ASSERT_NO_FATAL_FAILURE(snapshot_sidebar(std::string("chat-confirm-") + answer + ".png"));
        const std::string question = text_of("sidebar", ".confirm .what");
        EXPECT_EQ(question.rfind("Open a page", 0), 0u) << question;
        EXPECT_NE(question.find("127.0.0.1"), std::string::npos) << question;
        ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector('.tool-card[data-name=\"navigate\"]');"));
        EXPECT_EQ(streamed_requests(fake).size(), streamed_before + 1);
        EXPECT_EQ(site.request_count(), 0u);
        EXPECT_EQ(tab_url(), before);

        eval("sidebar", "document.querySelector('.confirm:not(.resolved) button[data-answer=\"" + std::string(answer) +
                            "\"]').click(); return true;");
        ASSERT_TRUE(wait_for_text("sidebar", "#messages .msg.assistant", reply));
        ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector('.tool-card[data-name=\"navigate\"]:not(.running)');"));

        ASSERT_NO_FATAL_FAILURE(snapshot_sidebar(std::string("chat-answered-") + answer + ".png"));

        const auto requests = streamed_requests(fake);
        ASSERT_EQ(requests.size(), streamed_before + 2);
        const Json result = tool_message(requests.back(), call_id);
        ASSERT_TRUE(result.is_object()) << dump_json(requests.back());
        const std::string content = result.value("content", "");
        const std::string card = text_of("sidebar", ".tool-card[data-name=\"navigate\"] .result");
        if (navigates) {
            EXPECT_EQ(content.rfind("Navigated to " + page, 0), 0u) << content;
            EXPECT_EQ(card.rfind("Navigated to " + page, 0), 0u) << card;
            EXPECT_GE(site.request_count(), 1u);
            EXPECT_EQ(tab_url(), page);
        } else {
            EXPECT_EQ(content, "The user did not approve this action. Ask the user how to proceed.");
            EXPECT_EQ(card, "<none>") << "what the model is told stays off the card";
            EXPECT_EQ(text_of("sidebar", ".tool-card[data-name=\"navigate\"] .note"), "You did not allow this.");
            EXPECT_EQ(text_of("sidebar", ".tool-card[data-name=\"navigate\"] .state"), "Denied");
            EXPECT_EQ(eval("sidebar", "return document.querySelector('.tool-card[data-name=\"navigate\"]').classList"
                                      ".contains('rejected');"),
                      true);
            EXPECT_EQ(site.request_count(), 0u);
            EXPECT_EQ(tab_url(), before);
        }
        // The title call after the turn takes the standing reply before the next row scripts its own.
        ASSERT_TRUE(settle_title());
    }
}

// A conversation as the store keeps it (a tool call, its result with a picture, the answer) is
// drawn from the store when the list switches to it; the list renames and deletes it.
TEST_F(ChatPanel, TheListSwitchesToAStoredConversationRenamesItAndDeletesIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string id = "c_seeded01";
    const Json messages = Json::array({
        {{"role", "user"}, {"text", "Read the page"}},
        {{"role", "assistant"}, {"text", ""}, {"toolCalls", Json::array({{{"id", "call_1"}, {"name", "read_page"}, {"args", Json::object()}}})}},
        {{"role", "tool"},
         {"results", Json::array({{{"id", "call_1"},
                                   {"name", "read_page"},
                                   {"content", "URL: http://example.test/\nTitle: Example"},
                                   {"image", {{"mediaType", "image/png"}, {"data", kOnePixelPng}}}}})}},
        {{"role", "assistant"}, {"text", "The page is titled Example."}, {"toolCalls", Json::array()}},
    });
    // The brain made the first conversation at the panel's greeting; the stored one goes in front.
    ASSERT_TRUE(wait_until("sidebar", "return document.querySelectorAll('#chats .chat').length === 1;"));
    eval("sidebar", "const list = (await chrome.storage.local.get('conversations')).conversations;"
                    "list.unshift({ id: " + dump_json(Json(id)) + ", title: 'Stored chat', createdAt: 1, updatedAt: 1 });"
                    "await chrome.storage.local.set({ conversations: list, " + dump_json(Json("conv:" + id)) + ": " +
                        dump_json(messages) + " }); return true;");
    const std::string entry = "#chats .chat[data-id=\"" + id + "\"]";
    ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector('" + entry + " .open');"));

    eval("sidebar", "document.querySelector('" + entry + " .open').click(); return true;");
    ASSERT_TRUE(wait_for_text("sidebar", "#messages .msg.assistant", "The page is titled Example."));
    EXPECT_EQ(text_of("sidebar", "#messages .msg.user"), "Read the page");
    EXPECT_EQ(text_of("sidebar", ".tool-card[data-name=\"read_page\"] .result"), "URL: http://example.test/\nTitle: Example");
    EXPECT_EQ(eval("sidebar", "const i = document.querySelector('.tool-card[data-name=\"read_page\"] img');"
                              "return i ? i.src.startsWith('data:image/png;base64,') : false;"),
              true);
    EXPECT_EQ(text_of("sidebar", "#chat-title"), "Stored chat");

    eval("sidebar", "document.querySelector('" + entry + " .rename').click();"
                    "const input = document.querySelector('" + entry + " input'); input.value = '  Renamed   chat ';"
                    "input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return true;");
    ASSERT_TRUE(wait_for_text("sidebar", entry + " .open", "Renamed chat"));
    EXPECT_EQ(text_of("sidebar", "#chat-title"), "Renamed chat");

    eval("sidebar", "document.querySelector('" + entry + " .delete').click();"
                    "document.querySelector('" + entry + " .confirm-delete').click(); return true;");
    ASSERT_TRUE(wait_until("sidebar", "return !document.querySelector('" + entry + "') &&"
                                      " document.querySelectorAll('#chats .chat.active').length === 1 &&"
                                      " document.querySelectorAll('#messages .msg').length === 0;"));
    const Json stored = eval("sidebar", "return await chrome.storage.local.get(['conversations', " +
                                            dump_json(Json("conv:" + id)) + "]);");
    EXPECT_FALSE(stored.contains("conv:" + id));
    ASSERT_EQ(stored["conversations"].size(), 1u);
    EXPECT_NE(stored["conversations"][0]["id"], id);
}

// A streamed request's last user message, as the provider got it.
std::string last_user_text(const Json& request) {
    const Json* messages = request.is_object() && request.contains("messages") ? &request["messages"] : nullptr;
    if (!messages || !messages->is_array()) return "";
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (!it->is_object() || (*it).value("role", "") != "user") continue;
        const Json& content = (*it)["content"];
        if (content.is_string()) return content.get<std::string>();
        for (const Json& part : content)
            if (part.is_object() && part.value("type", "") == "text") return part.value("text", "");
    }
    return "";
}

// A second message typed while an answer streams waits in the box ("Queue") and goes out when
// the turn ends; it is never shown as sent before the brain takes it.
TEST_F(ChatPanel, ASecondMessageTypedDuringATurnIsQueuedAndSentAfterIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    use_the_fake({{"baseUrl", fake.url("/v1")}});
    fake.reply(streamed_in_two("The first", " answer.", gate));
    fake.respond([](const CapturedRequest& r) {
        const Json body = r.json();
        return body.is_object() && body.value("stream", false) ? streamed_text("The second answer.") : title_reply();
    });
    send("First question");
    ASSERT_TRUE(wait_for_text("sidebar", "#messages .msg.assistant", "The first"));
    EXPECT_EQ(text_of("sidebar", "#send"), "Queue");

    send("Second question", true);
    ASSERT_TRUE(wait_for_text("sidebar", "#send", "Queued"));
    EXPECT_EQ(eval("sidebar", "return document.getElementById('prompt').value;"), "Second question");
    EXPECT_EQ(eval("sidebar", "return document.querySelectorAll('#messages .msg.user').length;"), 1);
    EXPECT_EQ(eval("sidebar", "return document.getElementById('queue-line').hidden;"), false);
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("chat-queued.png"));
    EXPECT_EQ(streamed_requests(fake).size(), 1u);

    gate->release();
    ASSERT_TRUE(wait_for_text("sidebar", "#messages .msg.assistant", "The second answer."));
    const auto requests = streamed_requests(fake);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(last_user_text(requests[1]), "Second question");
    EXPECT_EQ(eval("sidebar", "return [...document.querySelectorAll('#messages .msg.user')].map((e) => e.textContent);"),
              Json::array({"First question", "Second question"}));
    EXPECT_EQ(eval("sidebar", "return document.getElementById('prompt').value;"), "");
    ASSERT_TRUE(wait_for_text("sidebar", "#send", "Send"));
}

// Stop while the answer streams: what was shown stays, marked stopped.
TEST_F(ChatPanel, StopKeepsTheStreamedTextMarkedStopped) {
    ASSERT_NO_FATAL_FAILURE(start());
    use_the_fake({{"baseUrl", fake.url("/v1")}});
    fake.reply(streamed_in_two("Half of the", " answer.", gate));
    send("Tell me");
    ASSERT_TRUE(wait_for_text("sidebar", "#messages .msg.assistant", "Half of the"));
    eval("sidebar", "document.getElementById('stop').click(); return true;");
    ASSERT_TRUE(wait_until("sidebar", "return document.getElementById('stop').hidden;"));
    ASSERT_TRUE(wait_until("sidebar", "const a = " + last("#messages .msg.assistant") +
                                      "; return !!a && a.classList.contains('stopped');"));
    EXPECT_EQ(text_of("sidebar", "#messages .msg.assistant"), "Half of theStopped");
    EXPECT_EQ(text_of("sidebar", "#messages .msg.assistant .stopped-mark"), "Stopped");
}

// A picture pasted into the message box goes with the message to the provider.
TEST_F(ChatPanel, APicturePastedIntoTheMessageReachesTheProvider) {
    ASSERT_NO_FATAL_FAILURE(start());
    use_the_fake({{"baseUrl", fake.url("/v1")}});
    fake.reply(streamed_text("A single pixel."));
    eval("sidebar", std::string("const bytes = Uint8Array.from(atob('") + kOnePixelPng +
                        "'), (c) => c.charCodeAt(0));"
                        "const file = new File([bytes], 'pixel.png', { type: 'image/png' });"
                        "const data = new DataTransfer(); data.items.add(file);"
                        "const p = document.getElementById('prompt'); p.focus();"
                        "p.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));"
                        "return true;");
    ASSERT_TRUE(wait_until("sidebar", "return document.querySelectorAll('#attachments .attachment img').length === 1;"));
    send("What is in this picture?");
    ASSERT_TRUE(wait_for_text("sidebar", "#messages .msg.assistant", "A single pixel."));
    const auto requests = streamed_requests(fake);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(dump_json(requests[0]).find(kOnePixelPng), std::string::npos) << dump_json(requests[0]);
    EXPECT_EQ(eval("sidebar", "return document.querySelectorAll('#messages .msg.user img').length;"), 1);
    EXPECT_EQ(eval("sidebar", "return document.getElementById('attachments').hidden;"), true);
}

// A key the provider refuses: the panel says so in the provider's words, and its button opens the
// settings window.
TEST_F(ChatPanel, ARefusedKeyIsExplainedAndItsButtonOpensTheSettings) {
    ASSERT_NO_FATAL_FAILURE(start());
    use_the_fake({{"baseUrl", fake.url("/v1")}, {"apiKey", "sk-wrong"}});
    // The streamed try and the try in one piece both fail.
    for (int i = 0; i < 2; ++i) fake.reply(FakeReply::json(401, {{"error", {{"message", "Incorrect API key provided"}}}}));
    send("Hello?");
    ASSERT_TRUE(wait_until("sidebar", "return !!document.querySelector('#messages .msg.error button');"));
    const std::string shown = text_of("sidebar", "#messages .msg.error");
    EXPECT_EQ(shown.rfind("401", 0), 0u) << shown;
    EXPECT_NE(shown.find("Incorrect API key provided"), std::string::npos) << shown;
    EXPECT_EQ(text_of("sidebar", "#messages .msg.error button"), "Open settings");
    EXPECT_EQ(eval("sidebar", "return document.querySelector('#messages .msg.error').dataset.category;"), "auth");

    eval("sidebar", "document.querySelector('#messages .msg.error button').click(); return true;");
    ASSERT_NO_FATAL_FAILURE(wait_for_options_window());
    ASSERT_TRUE(wait_for_text("sidebar", "#send", "Send"));
}

}  // namespace
}  // namespace velmora
