#include "shell/desktop/desktop.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/desktop/global_shortcut.hpp"
#include "settings/settings.hpp"
#include "shell/pages/cloud_session.hpp"
#include "shell/store/store.hpp"

namespace velmora {
namespace {

struct RecordingActions : DesktopActions {
    std::vector<std::string> calls;
    void show_main_window() override { calls.push_back("show_main_window"); }
    void open_options_window(std::optional<std::string> section) override {
        calls.push_back("open_options_window(" + section.value_or("none") + ")");
    }
    void open_connect_page() override { calls.push_back("open_connect_page"); }
    void quit() override { calls.push_back("quit"); }
};

TEST(TrayMenu, EachItemCarriesOutItsActionAndAnythingElseNothing) {
    struct Case { const char* id; std::vector<std::string> want; };
    for (const auto& [id, want] : std::vector<Case>{
             {"show", {"show_main_window"}},
             {"connect", {"open_connect_page"}},
             {"settings", {"open_options_window(none)"}},
             {"report", {"open_options_window(report)"}},
             {"quit", {"quit"}},
             {"Show", {}},
             {"quit ", {}},
             {"", {}},
             {"about", {}},
         }) {
        RecordingActions actions;
        on_tray_menu_event(actions, id);
        EXPECT_EQ(actions.calls, want) << "'" << id << "'";
    }
}

TEST(TrayMenu, HasTheFiveItemsInOrderWithEllipsisCharacters) {
    std::vector<std::string> ids, texts;
    for (const auto& e : kTrayMenu) {
        ids.emplace_back(e.id);
        texts.emplace_back(e.text);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"show", "connect", "settings", "report", "quit"}));
    EXPECT_EQ(texts, (std::vector<std::string>{"Show AI Velmora", "Calls & Remote PC\xe2\x80\xa6", "Settings\xe2\x80\xa6",
                                               "Report an Issue\xe2\x80\xa6", "Quit"}));
}

TEST(GlobalShortcutHandler, OnlyThePressShowsTheMainWindow) {
    RecordingActions actions;
    on_global_shortcut(actions, false);
    EXPECT_TRUE(actions.calls.empty());
    on_global_shortcut(actions, true);
    EXPECT_EQ(actions.calls, std::vector<std::string>{"show_main_window"});
}

struct FixedCloud : CloudSession {
    std::string base;
    explicit FixedCloud(std::string b) : base(std::move(b)) {}
    std::string cloud_base_url() override { return base; }
    Task<Result<std::string>> cloud_web_login_url(std::string, std::string) override { co_return fail("unused"); }
};

TEST(ConnectPage, OpensOnTheCloudBaseOrTheBuiltInOne) {
    FixedCloud cloud("https://eu.cloud.example");
    EXPECT_EQ(connect_page_url(&cloud), "https://eu.cloud.example/app/connect");
    EXPECT_EQ(connect_page_url(nullptr), std::string(kBuiltinCloudBaseUrl) + "/app/connect");
    FixedCloud script("javascript:alert(1)//");
    EXPECT_EQ(connect_page_url(&script), std::string(kBuiltinCloudBaseUrl) + "/app/connect");

    // Before the cloud link exists the program reads the address the user set.
    boost::asio::io_context io;
    Store store(io.get_executor(), StoreArea{}, StoreArea{});
    store.store_set_key("settings", Json{{"cloud", {{"baseUrl", "https://my.cloud.example/"}}}});
    StoredCloudSession stored(store);
    EXPECT_EQ(connect_page_url(&stored), "https://my.cloud.example/app/connect");
}

TEST(Accelerator, ReadsModifiersAndOneKey) {
    struct Case { const char* text; bool ok; bool ctrl, shift, alt, super; const char* key; };
    for (const auto& c : std::initializer_list<Case>{
             {"CmdOrCtrl+Shift+Space", true, true, true, false, false, "space"},
             {"ctrl+alt+t", true, true, false, true, false, "t"},
             {"Super+F12", true, false, false, false, true, "F12"},
             {"CommandOrControl+Enter", true, true, false, false, false, "Return"},
             {"Shift+PageDown", true, false, true, false, false, "Next"},
             {"Alt+7", true, false, false, true, false, "7"},
             {"Ctrl+Shift", false, false, false, false, false, ""},
             {"Ctrl++Space", false, false, false, false, false, ""},
             {"Ctrl+Space+A", false, false, false, false, false, ""},
             {"Ctrl+F25", false, false, false, false, false, ""},
             {"Hyper+Space", false, false, false, false, false, ""},
             {"", false, false, false, false, false, ""},
         }) {
        auto a = parse_accelerator(c.text);
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        if (!a) {
            EXPECT_FALSE(a.error().empty());
            continue;
        }
        EXPECT_EQ(a->ctrl, c.ctrl) << c.text;
        EXPECT_EQ(a->shift, c.shift) << c.text;
        EXPECT_EQ(a->alt, c.alt) << c.text;
        EXPECT_EQ(a->super, c.super) << c.text;
        EXPECT_EQ(a->key, c.key) << c.text;
    }
}

}  // namespace
}  // namespace velmora
