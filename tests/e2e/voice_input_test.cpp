// Voice input in the real program: the side panel's microphone button records from the engine's
// fake microphone, sends the recording as WAV to a fake Gemini on 127.0.0.1 and puts the
// transcript into the message box; a tab's page and a camera request get no device.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "e2e/panel_program.hpp"
#include "providers/transcription.hpp"
#include "support/loopback_http.hpp"
#include "util/base64.hpp"

namespace velmora {
namespace {

using testing::FakeReply;
using testing::LoopbackHttp;
using testing::LoopbackReply;

constexpr const char* kGeminiKey = "g-e2e-key";

uint32_t le32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

// What a page gets when it asks for a device: "granted" or "refused <error name>".
std::string ask_for(const char* constraints) {
    return std::string("try { const s = await navigator.mediaDevices.getUserMedia(") + constraints +
           "); s.getTracks().forEach((t) => t.stop()); return 'granted'; }"
           " catch (e) { return 'refused ' + (e && e.name ? e.name : String(e)); }";
}

class VoiceInput : public testing::PanelProgram {
protected:
    void SetUp() override {
        PanelProgram::SetUp();
        program_env["VELMORA_TEST_GEMINI_API"] = fake.url();
        start();
        const Json settings{{"keys", {{"gemini", kGeminiKey}}}, {"models", {{"gemini", "gemini-2.5-flash"}}}};
        eval("sidebar", "await chrome.storage.local.set({ settings: " + dump_json(settings) + " }); return true;");
        ASSERT_TRUE(wait_until("sidebar", "return !document.getElementById('mic').hidden;"));
    }

    LoopbackHttp site{[](const std::string&) {
        return LoopbackReply::html("<!doctype html><title>A site</title><p>a page on the web</p>");
    }};
};

TEST_F(VoiceInput, TheMicrophoneButtonPutsTheTranscriptIntoTheMessageBox) {
    fake.reply(FakeReply::json(
        200, Json{{"candidates", Json::array({{{"content", {{"role", "model"},
                                                             {"parts", Json::array({{{"text", " open the weather page.\n"}}})}}},
                                               {"finishReason", "STOP"}}})}}));
    eval("sidebar", "const p = document.getElementById('prompt'); p.value = 'Please'; return true;");

    eval("sidebar", "document.getElementById('mic').click(); return true;");
    // The button shows recording once the microphone delivers sound.
    ASSERT_TRUE(wait_until("sidebar", "return document.getElementById('mic').getAttribute('aria-pressed') === 'true';"));
    snapshot_sidebar("voice-recording.png");
    eval("sidebar", "document.getElementById('mic').click(); return true;");
    ASSERT_TRUE(wait_until("sidebar", "return document.getElementById('prompt').value === 'Please open the weather page.';"));
    ASSERT_TRUE(wait_until("sidebar", "const m = document.getElementById('mic');"
                                      "return !m.disabled && m.getAttribute('aria-pressed') === 'false';"));

    ASSERT_EQ(fake.request_count(), 1u);
    const auto sent = fake.requests().at(0);
    EXPECT_EQ(sent.target, "/v1beta/models/gemini-2.5-flash:generateContent");
    EXPECT_EQ(sent.header("x-goog-api-key"), kGeminiKey);
    const Json body = sent.json();
    const Json parts = body["contents"][0]["parts"];
    ASSERT_EQ(parts.size(), 2u) << sent.body.substr(0, 300);
    EXPECT_EQ(parts[0]["inline_data"]["mime_type"], "audio/wav");
    EXPECT_EQ(parts[1]["text"], std::string(kTranscriptionInstruction));
    EXPECT_EQ(body["generationConfig"], (Json{{"temperature", 0}}));

    // 16-bit mono PCM at 16 kHz, with the sound that came between the two presses.
    const std::string wav = base64_decode_lenient(parts[0]["inline_data"]["data"].get<std::string>());
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le16(wav, 20), 1u);      // PCM
    EXPECT_EQ(le16(wav, 22), 1u);      // one channel
    EXPECT_EQ(le32(wav, 24), 16000u);  // samples a second
    EXPECT_EQ(le16(wav, 34), 16u);     // bits a sample
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(le32(wav, 40), wav.size() - 44);
    EXPECT_EQ(le32(wav, 4), wav.size() - 8);
}

// The engine's own words for a missing device ("Invalid constraint") never reach a person.
TEST_F(VoiceInput, AMissingMicrophoneIsToldInASentence) {
    struct Case { const char* name; const char* shown; };
    for (const Case& c : {Case{"OverconstrainedError", "No microphone was found."},
                          Case{"NotFoundError", "No microphone was found."},
                          Case{"NotAllowedError", "The microphone may not be used: access to it was refused."}}) {
        SCOPED_TRACE(c.name);
        eval("sidebar", std::string("navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("
                                    "'Invalid constraint', '") + c.name + "'));"
                        "document.getElementById('mic').click(); return true;");
        EXPECT_TRUE(wait_for_text("sidebar", "#messages .notice-line", c.shown));
        EXPECT_TRUE(wait_until("sidebar", "return !document.getElementById('mic').disabled;"));
    }
}

TEST_F(VoiceInput, NoTabAndNoCameraRequestGetsADevice) {
    const Json opened = eval("main", "try { return await __VELMORA__.invoke('tabs_navigate', {tabId: null, url: " +
                                         dump_json(Json(site.url("/page"))) + "}); } catch (e) { return String(e); }");
    ASSERT_TRUE(opened.is_null()) << dump_json(opened);
    ASSERT_TRUE(wait_until("tab-0", "return location.href === " + dump_json(Json(site.url("/page"))) +
                                        " && document.readyState === 'complete';"));
    const Json tab = eval("tab-0", ask_for("{ audio: true }"));
    EXPECT_EQ(tab, "refused NotAllowedError");

    EXPECT_EQ(eval("sidebar", ask_for("{ video: true }")), "refused NotAllowedError");
    EXPECT_EQ(eval("sidebar", ask_for("{ audio: true, video: true }")), "refused NotAllowedError");
    EXPECT_EQ(eval("sidebar", ask_for("{ audio: true }")), "granted");
    EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace velmora
