// A person's first minutes with a fresh home: no provider can answer yet, the empty chat says
// what is missing with the button that fixes it, the options page opens at Providers, and once a
// custom endpoint is set the model menu names it and the first message is answered.
#include <string>

#include <gtest/gtest.h>

#include "e2e/panel_program.hpp"

namespace velmora {
namespace {

using namespace testing;  // the panel programs' helpers

class FirstRun : public PanelProgram {};

TEST_F(FirstRun, TheEmptyChatLeadsThroughTheModelMenuToAWorkingProvider) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_for_text("sidebar", "#setup-text", "Link this computer to your AI Velmora account."));
    EXPECT_EQ(text_of("sidebar", "#setup-button"), "Sign in to AI Velmora");
    EXPECT_EQ(eval("sidebar", "return document.getElementById('setup-line').hidden;"), false);
    EXPECT_EQ(text_of("sidebar", "#model-menu-label"), "AI Velmora Cloud · recommended model");
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("first-run.png"));

    // The line's own button opens the options window at the account link; this person sets up
    // an endpoint of their own instead.
    eval("sidebar", "document.getElementById('setup-button').click(); return true;");
    ASSERT_NO_FATAL_FAILURE(wait_for_options_window());
    ASSERT_TRUE(wait_until("options", "return document.body.dataset.section === 'account';"));
    EXPECT_EQ(text_of("options", "#cloud-link"), "Link this computer");
    eval("options", "document.querySelector('#sections a[href=\"#providers\"]').click(); return true;");
    ASSERT_TRUE(wait_until("options", "return document.body.dataset.section === 'providers';"));
    const Json saved = eval("options", std::string(kSetField) + R"(
        set('provider', 'custom', 'change');
        set('custom-base-url', )" + dump_json(Json(fake.url("/v1"))) + R"(, 'input');
        set('model', 'fake-model', 'input');
        document.getElementById('save').click();
        return true;)");
    ASSERT_EQ(saved, true);
    ASSERT_TRUE(wait_for_text("options", "#save-result", "Saved."));

    // The panel follows: the menu names the endpoint and its model, the line is gone.
    ASSERT_TRUE(wait_for_text("sidebar", "#model-menu-label", "Custom endpoint · fake-model"));
    EXPECT_EQ(eval("sidebar", "return document.getElementById('setup-line').hidden;"), true);

    // A second provider with a key: the menu lists both, with the way to set up more.
    eval("sidebar", "const s = (await chrome.storage.local.get('settings')).settings;"
                    "s.keys = Object.assign({}, s.keys, { claude: 'sk-ant-e2e' });"
                    "await chrome.storage.local.set({ settings: s }); return true;");
    auto menu_items = [&] {
        return eval("sidebar", R"(
            return [...document.querySelectorAll('#model-list .menu-item')].map((b) => [
              b.querySelector('.name') ? b.querySelector('.name').textContent : b.textContent,
              b.getAttribute('aria-checked')]);)");
    };
    eval("sidebar", "document.getElementById('model-menu').click(); return true;");
    ASSERT_TRUE(wait_until("sidebar", "return !document.getElementById('model-list').hidden && "
                                      "document.querySelectorAll('#model-list .menu-item').length === 4;"));
    EXPECT_EQ(menu_items(), parse_json(R"([["Claude","false"],["Custom endpoint","true"],["Sign in to AI Velmora",null],)"
                                       R"(["Set up providers…",null]])")
                                .value_or(Json()));
    ASSERT_NO_FATAL_FAILURE(snapshot_sidebar("model-menu.png"));

    // Choosing from the menu switches the provider of the next turn, and back.
    eval("sidebar", "document.querySelector('#model-list .menu-item[data-provider=\"claude\"]').click(); return true;");
    ASSERT_TRUE(wait_for_text("sidebar", "#model-menu-label", "Claude · recommended model"));
    EXPECT_EQ(eval("sidebar", "return document.getElementById('model-list').hidden;"), true);
    eval("sidebar", "document.getElementById('model-menu').click();"
                    "document.querySelector('#model-list .menu-item[data-provider=\"custom\"]').click(); return true;");
    ASSERT_TRUE(wait_for_text("sidebar", "#model-menu-label", "Custom endpoint · fake-model"));
    EXPECT_EQ(eval("sidebar", "return (await chrome.storage.local.get('settings')).settings.provider;"), "custom");

    fake.reply(streamed_text("Hello, new user."));
    send("Hello");
    ASSERT_TRUE(wait_for_text("sidebar", "#messages .msg.assistant", "Hello, new user."));
}

}  // namespace
}  // namespace velmora
