// The avatar voice conversation in the real program: the side panel starts a live session with a
// fake Gemini Live on 127.0.0.1, streams the engine's fake microphone to it as 16 kHz PCM, shows
// both transcripts and queues the avatar's audio for playback; Stop and a reload of the panel
// both end the session, and a service that sends too much at once ends it with a sentence.
#include <string>

#include <gtest/gtest.h>

#include "e2e/panel_program.hpp"
#include "support/fake_live_server.hpp"
#include "util/base64.hpp"

namespace velmora {
namespace {

using testing::FakeLiveServer;
using testing::LiveFrame;

std::string decoded_size_of(const std::string& base64) { return std::to_string(base64_decode_lenient(base64).size()); }

// The first realtimeInput audio message the fake received, parsed; null when none came.
Json first_audio(const std::vector<std::string>& received) {
    for (const auto& r : received) {
        if (r.rfind("text:", 0) != 0) continue;
        auto msg = parse_json(r.substr(5));
        if (msg && msg->is_object() && msg->contains("realtimeInput") && (*msg)["realtimeInput"].contains("audio"))
            return (*msg)["realtimeInput"]["audio"];
    }
    return nullptr;
}

class AvatarVoice : public testing::PanelProgram {
protected:
    void SetUp() override {
        PanelProgram::SetUp();
        program_env["VELMORA_TEST_GEMINI_LIVE"] = live.url();
        start();
        const Json settings{{"keys", {{"gemini", "live-e2e-key"}}}};
        eval("sidebar", "await chrome.storage.local.set({ settings: " + dump_json(settings) + " }); return true;");
        ASSERT_TRUE(wait_until("sidebar", "return !document.getElementById('avatar').hidden;"));
    }

    // Opens the avatar box, picks a character and a voice, and presses Start.
    void start_talking() {
        eval("sidebar",
             "document.getElementById('avatar').open = true;"
             "document.getElementById('avatar-character').value = 'vessa';"
             "document.getElementById('avatar-voice').value = 'Puck';"
             "document.getElementById('avatar-start').click(); return true;");
        ASSERT_TRUE(wait_until("sidebar", "return !!document.getElementById('avatar').dataset.session;"));
    }

    FakeLiveServer live;
};

TEST_F(AvatarVoice, TheSidePanelTalksWithTheAvatarUntilStopped) {
    start_talking();
    EXPECT_EQ(eval("sidebar", "return document.getElementById('avatar').dataset.session.split('-').pop();"), "1");
    ASSERT_EQ(live.upgrades().size(), 1u);
    EXPECT_EQ(live.upgrades()[0].target, std::string(testing::kLivePath) + "?key=live-e2e-key");

    // The setup first, then the microphone in chunks of 100 ms.
    ASSERT_TRUE(live.wait_for_received(3, std::chrono::seconds(20)));
    const auto got = live.received();
    const Json setup = parse_json(got.at(0).substr(5)).value();
    EXPECT_EQ(setup["setup"]["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"], "Puck");
    const Json audio = first_audio(got);
    ASSERT_TRUE(audio.is_object()) << got.at(1);
    EXPECT_EQ(audio["mimeType"], "audio/pcm;rate=16000");
    EXPECT_EQ(decoded_size_of(audio["data"].get<std::string>()), "3200");

    // 50 ms of the avatar's voice and both transcripts.
    const std::string voice = std::string(2400, '\0');
    const std::string voice64 = base64_encode(voice);
    const Json content{{"serverContent",
                        {{"inputTranscription", {{"text", "Hello Vessa"}}},
                         {"outputTranscription", {{"text", "Hello, traveller."}}},
                         {"modelTurn", {{"parts", Json::array({{{"inlineData", {{"mimeType", "audio/pcm;rate=24000"},
                                                                                 {"data", voice64}}}}})}}}}}};
    live.send(LiveFrame::text(dump_json(content)));
    ASSERT_TRUE(wait_for_text("sidebar", "#avatar-transcript .line.user", "Hello Vessa"));
    ASSERT_TRUE(wait_for_text("sidebar", "#avatar-transcript .line.avatar", "Hello, traveller."));
    ASSERT_TRUE(wait_until("sidebar", "return document.getElementById('avatar').dataset.queued === '1';"));
    snapshot_sidebar("avatar-voice.png");

    eval("sidebar", "document.getElementById('avatar-stop').click(); return true;");
    ASSERT_TRUE(wait_until("sidebar", "return document.getElementById('avatar-status').dataset.reason === 'stopped';"));
    ASSERT_TRUE(live.wait_for_end());
    const auto after = live.received();
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[after.size() - 2], R"(text:{"realtimeInput":{"audioStreamEnd":true}})");
    EXPECT_EQ(after.back(), "close");
}

TEST_F(AvatarVoice, ClosingTheMainWindowEndsItsSession) {
    start_talking();
    ASSERT_TRUE(live.wait_for_received(2, std::chrono::seconds(20)));
    // The program ends with its main window, and its connection with it.
    ASSERT_TRUE(program->request(Json{{"op", "close-window"}, {"label", "main"}}).has_value());
    ASSERT_TRUE(live.wait_for_end(std::chrono::seconds(20)));
    auto code = program->wait_exit(std::chrono::seconds(15));
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0);
}

TEST_F(AvatarVoice, ReloadingThePanelEndsItsSession) {
    start_talking();
    ASSERT_TRUE(live.wait_for_received(2, std::chrono::seconds(20)));
    eval("sidebar", "setTimeout(() => location.reload(), 0); return true;");
    ASSERT_TRUE(live.wait_for_end(std::chrono::seconds(20)));
    const auto got = live.received();
    EXPECT_EQ(got.back(), "close");
    // The panel came back without a session, and a new one counts on.
    ASSERT_TRUE(wait_until("sidebar", "return !document.getElementById('avatar').hidden"
                                      " && !document.getElementById('avatar').dataset.session;"));
    start_talking();
    EXPECT_EQ(eval("sidebar", "return document.getElementById('avatar').dataset.session.split('-').pop();"), "2");
}

TEST_F(AvatarVoice, AMessageTooLargeEndsTheConversationWithASentence) {
    start_talking();
    ASSERT_TRUE(live.wait_for_received(2, std::chrono::seconds(20)));
    live.send(LiveFrame::long_text(size_t{20} << 20));
    ASSERT_TRUE(wait_until("sidebar", "return document.getElementById('avatar-status').dataset.reason === 'connection_lost';"));
    EXPECT_EQ(eval("sidebar", "return document.getElementById('avatar-status').textContent;"),
              "Gemini Live sent a message that was too large, so the voice conversation ended.");
    EXPECT_EQ(eval("sidebar", "return String(document.getElementById('avatar-start').disabled);"), "false");
    snapshot_sidebar("avatar-voice-too-large.png");
}

}  // namespace
}  // namespace velmora
