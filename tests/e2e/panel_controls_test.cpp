// Every control of the side panel does what its label says. The table names each control the
// page's markup holds and the effect pressing (or using) it must have; a control in the markup
// that the table does not name fails the test, so a dead button cannot land unnoticed.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/page_controls.hpp"
#include "e2e/panel_program.hpp"
#include "source_root.hpp"

namespace velmora {
namespace {

using namespace testing;  // the panel programs' helpers
using namespace std::chrono_literals;

class PanelControls : public PanelProgram {
protected:
    bool options_open() {
        auto labels = program->request(Json{{"op", "labels"}});
        if (labels)
            for (const Json& l : *labels)
                if (l == "options") return true;
        return false;
    }
};

TEST_F(PanelControls, EveryControlInThePanelDoesWhatItSays) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto click = [](const std::string& id) { return "document.getElementById('" + id + "').click();"; };
    const std::string one_pixel_file =
        "const bytes = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQ"
        "AAAABJRU5ErkJggg=='), (c) => c.charCodeAt(0));"
        "const data = new DataTransfer(); data.items.add(new File([bytes], 'p.png', { type: 'image/png' }));";
    const std::vector<Control> table = {
        {"chat-toggle", click("chat-toggle"), "return !document.getElementById('chats').hidden;"},
        {"new-chat", "window.__n = document.querySelectorAll('#chats .chat').length;" + click("new-chat"),
         "return document.querySelectorAll('#chats .chat').length === window.__n + 1;"},
        {"wf-tab", click("wf-tab"), "return !document.getElementById('workflows').hidden;"},
        {"model-menu", click("model-menu"), "return !document.getElementById('model-list').hidden;"},
        {"remember-page", "window.__lines = document.querySelectorAll('#messages .notice-line').length;" + click("remember-page"),
         "return document.querySelectorAll('#messages .notice-line').length > window.__lines;"},
        {"attach",
         "window.__picked = false; document.getElementById('attach-input').click = () => { window.__picked = true; };" +
             click("attach"),
         "return window.__picked === true;"},
        {"attach-input",
         one_pixel_file + "const i = document.getElementById('attach-input'); i.files = data.files;"
                          "i.dispatchEvent(new Event('change'));",
         "return document.querySelectorAll('#attachments .attachment').length === 1;"},
        {"prompt",
         "const p = document.getElementById('prompt'); p.value = 'Hello there'; p.dispatchEvent(new Event('input'));",
         "return document.getElementById('prompt').value === 'Hello there';"},
        {"send", click("send"),
         "return [...document.querySelectorAll('#messages .msg.user')].some((e) => e.textContent.startsWith('Hello there'));"},
        {"stop", "", "", "stop_test.cpp (StopPanel)"},
        {"mic", "", "", "voice_input_test.cpp (VoiceInput)"},
        {"agent", "", "", "port_router_test.cpp (set_agent); shown only with two agents or more"},
        {"stop-share", "", "", "shown only while the screen is shared"},
        {"avatar-character", "", "", "avatar_voice_test.cpp (AvatarVoice)"},
        {"avatar-voice", "", "", "avatar_voice_test.cpp (AvatarVoice)"},
        {"avatar-scenario", "", "", "avatar_voice_test.cpp (AvatarVoice)"},
        {"avatar-start", "", "", "avatar_voice_test.cpp (AvatarVoice)"},
        {"avatar-stop", "", "", "avatar_voice_test.cpp (AvatarVoice)"},
        {"avatar-text", "", "", "avatar_voice_test.cpp (AvatarVoice)"},
        // Last: it opens the settings window.
        {"settings", click("settings"), ""},
        {"setup-button", "", "", "first_run_test.cpp (FirstRun)"},
    };

    std::set<std::string> named;
    for (const Control& c : table) named.insert(c.name);
    for (const std::string& id : controls_in(std::filesystem::path(VELMORA_SOURCE_ROOT) / "app" / "sidepanel.html"))
        EXPECT_TRUE(named.count(id)) << id << " is in the panel but not in this table: say what it must do";

    use_the_fake({{"baseUrl", fake.url("/v1")}});
    fake.reply(streamed_text("Hello back."));
    for (const Control& c : table) {
        SCOPED_TRACE(c.name);
        if (c.elsewhere) continue;
        EXPECT_EQ(eval("sidebar", "return !!document.getElementById('" + c.name + "');"), true);
        eval("sidebar", c.act + " return true;");
        if (!c.effect.empty()) EXPECT_TRUE(wait_until("sidebar", c.effect, 10s));
    }
    for (int i = 0; i < 400 && !options_open(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(options_open()) << "Settings did not open the settings window";
}

}  // namespace
}  // namespace velmora
