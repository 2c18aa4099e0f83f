#include "shell/desktop/desktop_commands.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/desktop/clipboard.hpp"

#include "shell/desktop/settings_health.hpp"
#include "shell/pages/identity.hpp"
#include "shell/store/store.hpp"
#include "support/shell_fixture.hpp"

namespace velmora {
namespace {

struct NoWindows : SignInWindows {
    int opened = 0;
    void close_current() override {}
    Result<uint64_t> open(Request) override {
        ++opened;
        return fail("no windows in this test");
    }
    void close(uint64_t) override {}
};

struct RecordingDesktop : DesktopServices {
    std::vector<std::string> calls;
    NoWindows windows;
    void open_options_window(std::optional<std::string> section) override {
        calls.push_back("options:" + section.value_or("none"));
    }
    void focus_main_window() override { calls.push_back("focus_main"); }
    void open_sidebar() override { calls.push_back("sidebar"); }
    void open_app_menu(std::optional<MenuAnchor>) override { calls.push_back("app_menu"); }
    SignInWindows& sign_in_windows() override { return windows; }
};

asio::io_context& store_io() {
    static asio::io_context io;
    return io;
}

struct DesktopCommands : testing::ShellFixture {
    RecordingDesktop desktop;
    Store store{store_io().get_executor(), StoreArea{}, StoreArea{}};
    Clipboard clipboard{loop.ui()};
    DesktopCommands() { add_desktop_commands(commands, desktop, store, clipboard); }
};

TEST_F(DesktopCommands, WindowCommandsReachTheWindowsAndAnswerNull) {
    struct Case { const char* label; const char* cmd; const char* call; };
    for (auto [label, cmd, want] : std::initializer_list<Case>{
             {"main", "open_options", "options:none"},
             {"sidebar", "open_options", "options:none"},
             {"main", "focus_main_window", "focus_main"},
             {"options", "open_sidebar", "sidebar"},
         }) {
        desktop.calls.clear();
        auto r = call(label, cmd);
        ASSERT_TRUE(r.has_value()) << cmd << ": " << r.error();
        EXPECT_TRUE(r->is_null()) << cmd;
        EXPECT_EQ(desktop.calls, std::vector<std::string>{want}) << cmd;
    }
}

TEST_F(DesktopCommands, VersionAndPlatform) {
    auto v = call("sidebar", "app_get_version");
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(*v, Json("1.3.0"));
    auto p = call("main", "app_get_platform");
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(*p, Json("linux"));
    EXPECT_TRUE(desktop.calls.empty());
}

TEST_F(DesktopCommands, SignInArgumentsAreCheckedAndFailuresAnswerInTheResult) {
    auto missing = call("options", "identity_launch", Json{{"interactive", true}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              "invalid args `url` for command `identity_launch`: command identity_launch missing required key url");
    auto wrong = call("options", "identity_launch", Json{{"url", "https://a.example/"}, {"interactive", true}, {"redirectUri", 5}});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().starts_with("invalid args `redirectUri` for command `identity_launch`: ")) << wrong.error();

    auto r = call("options", "identity_launch",
                  Json{{"url", "https://a.example/auth"}, {"interactive", false}, {"redirectUri", nullptr}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(dump_json(*r), R"({"url":null,"error":"Failed to open the sign-in page: no windows in this test"})");
    EXPECT_EQ(desktop.windows.opened, 1);
}

// The options page asks for the setup checklist; it is answered from the store as it is.
TEST_F(DesktopCommands, SettingsHealthAnswersTheOptionsPage) {
    store.store_set_key("settings", Json{{"provider", "claude"}, {"keys", {{"claude", "sk-test"}}}});
    auto r = call("options", "settings_health");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(dump_json(*r), dump_json(settings_health(store)));
    EXPECT_TRUE(r->contains("score")) << dump_json(*r);
    EXPECT_EQ((*r)["checks"].size(), 5u);
}

}  // namespace
}  // namespace velmora
