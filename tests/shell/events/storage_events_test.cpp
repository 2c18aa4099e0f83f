// The pages' storage commands end to end through the command layer: decoding, the store,
// "storage-changed" to the trusted pages only, and the theme step on a settings change.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "shell/events/event_bus.hpp"
#include "shell/events/storage_events.hpp"
#include "shell/events/theme.hpp"
#include "shell/store/storage_commands.hpp"
#include "shell/store/store.hpp"
#include "support/shell_fixture.hpp"

namespace velmora {
namespace {

using testing::EmittedEvent;

asio::io_context& store_io() {
    static asio::io_context io;
    return io;
}

struct StorageFixture : testing::ShellFixture {
    StorageFixture() : ShellFixture(std::make_shared<Store>(store_io().get_executor(), StoreArea{}, StoreArea{})) {
        for (const char* label : {"main", "sidebar", "options"}) bus_subscribe(state.bus, label);
        add_storage_commands(commands, *state.store);
    }
    Store& store() { return *state.store; }

    std::vector<std::string> names(const std::vector<EmittedEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.event);
        return out;
    }

    std::vector<EmittedEvent> events_named(const std::string& view, const std::string& name) {
        std::vector<EmittedEvent> out;
        for (auto& e : views.emitted_to(view))
            if (e.event == name) out.push_back(e);
        return out;
    }
};

TEST_F(StorageFixture, AChangeReachesEveryTrustedPageOnceAndNoTab) {
    ASSERT_TRUE(call("options", "storage_set", {{"area", "local"}, {"items", {{"k", 1}}}}).has_value());
    ASSERT_TRUE(call("options", "storage_set", {{"area", "local"}, {"items", {{"k", 1}}}}).has_value());
    for (const char* view : {"main", "sidebar", "options"}) {
        const auto got = events_named(view, "storage-changed");
        ASSERT_EQ(got.size(), 1u) << view << ": an unchanged write sends nothing";
        EXPECT_EQ(dump_json(got[0].payload), R"({"area":"local","changes":{"k":{"newValue":1}},"seq":1})");
    }
    for (const auto& e : views.emitted()) EXPECT_FALSE(e.view.starts_with("tab-")) << e.view;

    ASSERT_TRUE(call("sidebar", "storage_remove", {{"area", "local"}, {"keys", {"k", "missing"}}}).has_value());
    EXPECT_EQ(dump_json(events_named("main", "storage-changed").back().payload["changes"]), R"({"k":{"oldValue":1}})");
    EXPECT_EQ(dump_json(*call("main", "storage_get", {{"area", "local"}, {"keys", nullptr}})), "{}");
}

// Each page is sent only the changes of the keys it follows, and old values only when it reads
// them; a page that follows none of the changed keys is sent nothing at all.
TEST_F(StorageFixture, EachPageGetsOnlyTheKeysItFollows) {
    views.set_event_filter("main", "storage-changed", Json{{"keys", {"settings"}}, {"oldValue", false}});
    views.set_event_filter("sidebar", "storage-changed", Json{{"keys", {"settings"}}, {"oldValue", true}});
    views.set_event_filter("options", "storage-changed", Json{{"oldValue", false}});
    ASSERT_TRUE(call("options", "storage_set", {{"area", "local"}, {"items", {{"big", "v1"}}}}).has_value());
    EXPECT_TRUE(events_named("main", "storage-changed").empty()) << "main follows only settings";
    EXPECT_TRUE(events_named("sidebar", "storage-changed").empty()) << "the side panel follows only settings";
    ASSERT_EQ(events_named("options", "storage-changed").size(), 1u);
    EXPECT_EQ(dump_json(events_named("options", "storage-changed")[0].payload["changes"]), R"({"big":{"newValue":"v1"}})");

    ASSERT_TRUE(call("options", "storage_set", {{"area", "local"}, {"items", {{"settings", {{"a", 1}}}, {"big", "v2"}}}}).has_value());
    ASSERT_TRUE(call("options", "storage_set", {{"area", "local"}, {"items", {{"settings", {{"a", 2}}}}}}).has_value());
    struct Case { const char* view; std::vector<std::string> want; };
    for (const auto& [view, want] : std::initializer_list<Case>{
             {"main", {R"({"settings":{"newValue":{"a":1}}})", R"({"settings":{"newValue":{"a":2}}})"}},
             {"sidebar", {R"({"settings":{"newValue":{"a":1}}})", R"({"settings":{"oldValue":{"a":1},"newValue":{"a":2}}})"}},
             {"options", {R"({"big":{"newValue":"v1"}})", R"({"settings":{"newValue":{"a":1}},"big":{"newValue":"v2"}})",
                          R"({"settings":{"newValue":{"a":2}}})"}},
         }) {
        std::vector<std::string> got;
        for (const auto& e : events_named(view, "storage-changed")) got.push_back(dump_json(e.payload["changes"]));
        EXPECT_EQ(got, want) << view;
    }
    // One number for one change, whatever each page is sent of it.
    EXPECT_EQ(events_named("main", "storage-changed").back().payload["seq"],
              events_named("options", "storage-changed").back().payload["seq"]);

    // A page that follows no storage changes is sent none.
    views.set_event_filter("main", "storage-changed", std::nullopt);
    ASSERT_TRUE(call("options", "storage_set", {{"area", "local"}, {"items", {{"settings", {{"a", 3}}}}}}).has_value());
    EXPECT_EQ(events_named("main", "storage-changed").size(), 2u);
}

TEST_F(StorageFixture, MistypedArgumentsLeaveTheStoreUntouched) {
    store().store_write_area("local", Json{{"k", 1}});
    auto r = call("main", "storage_remove", {{"area", "local"}, {"keys", "k"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "invalid args `keys` for command `storage_remove`: invalid type: string, expected an array of strings");
    EXPECT_EQ(store().store_get("k"), Json(1));

    r = call("main", "storage_set", {{"area", "local"}, {"items", Json::array({1})}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid args `items` for command `storage_set`: invalid type: array, expected an object");

    r = call("main", "storage_get", {{"area", "local"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid args `keys` for command `storage_get`: command storage_get missing required key keys");
    EXPECT_TRUE(events_named("main", "storage-changed").empty());
}

TEST_F(StorageFixture, TabPagesCannotReachTheStore) {
    views.set_url("tab-0", "https://example.com/");
    for (const char* command : {"storage_get", "storage_set", "storage_clear"}) {
        const auto r = call("tab-0", command, {{"area", "local"}, {"keys", nullptr}, {"items", Json::object()}});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), std::string("Command ") + command + " not allowed by ACL");
    }
}

TEST_F(StorageFixture, ChangedSettingsSetTheThemeBeforeThePagesHearOfTheChange) {
    ASSERT_TRUE(call("options", "storage_set", {{"area", "local"}, {"items", {{"settings", {{"theme", "dark"}}}}}}).has_value());
    EXPECT_EQ(views.window_themes(), (std::vector<std::pair<std::string, WindowTheme>>{
                                         {"main", WindowTheme::Dark}, {"options", WindowTheme::Dark}}));
    const auto to_main = views.emitted_to("main");
    ASSERT_EQ(to_main.size(), 2u);
    EXPECT_EQ(to_main[0].event, "app-theme");
    EXPECT_EQ(to_main[0].payload, Json("dark"));
    EXPECT_EQ(to_main[1].event, "storage-changed");

    // Only the exact area name "local" runs the theme step; "sync" writes the same area.
    views.clear_records();
    ASSERT_TRUE(call("options", "storage_set", {{"area", "sync"}, {"items", {{"settings", {{"theme", "light"}}}}}}).has_value());
    EXPECT_TRUE(views.window_themes().empty());
    EXPECT_EQ(names(views.emitted_to("main")), std::vector<std::string>{"storage-changed"});
    EXPECT_EQ(views.emitted_to("main")[0].payload["area"], "sync");

    // A change elsewhere in "local" leaves the theme alone.
    views.clear_records();
    ASSERT_TRUE(call("options", "storage_set", {{"area", "local"}, {"items", {{"other", true}}}}).has_value());
    EXPECT_TRUE(views.window_themes().empty());
}

TEST_F(StorageFixture, ContextMenusGoToTheBrainWithoutAPageEvent) {
    auto changes = store().subscribe();
    EXPECT_EQ(call("sidebar", "context_menus_sync", {{"items", Json::array()}}).error(),
              "Command context_menus_sync not allowed by ACL");
    // Native code calls it directly.
    CommandCall direct{ctx, {"main", "main", "ql://localhost/"}, "context_menus_sync",
                       parse_json(R"({"items":[{"id":"x"}]})").value()};
    ASSERT_TRUE(commands.find("context_menus_sync")->sync(direct).has_value());
    loop.drain();
    EXPECT_EQ(dump_json(store().store_get_items("session", "__contextMenus")), R"({"__contextMenus":[{"id":"x"}]})");
    const auto published = changes.try_recv();
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->area, "session");
    EXPECT_TRUE(views.emitted().empty());
}

// Changes made while the UI thread does not run (a page that cannot keep up): those of one key
// still waiting fold into the newest, which carries the newest new value and the oldest old
// value; other keys and other events keep their places; every page ends with the values it
// would have had from every change.
TEST_F(StorageFixture, WaitingChangesOfOneKeyFoldIntoTheNewest) {
    views.set_event_filter("main", "storage-changed", Json{{"keys", {"k", "gone"}}, {"oldValue", true}});
    views.set_event_filter("sidebar", "storage-changed", Json{{"keys", {"k", "other"}}, {"oldValue", false}});
    store().store_write_area("local", Json{{"k", 0}});
    loop.drain();
    views.clear_records();
    const size_t waiting = loop.ui().pending();

    auto write = [&](Json items) { notify_storage_changed(state, "local", store().store_write_items("local", std::move(items))); };
    write(Json{{"k", 1}, {"other", "a"}});  // keeps "other" when "k" is taken from it
    bus_publish(state.bus, "sidebar", "port-incoming", Json{{"n", 1}});
    for (int i = 2; i <= 200; ++i) write(Json{{"k", i}});
    write(Json{{"gone", true}});
    notify_storage_changed(state, "local", store().store_remove_items("local", {"gone"}));
    bus_publish(state.bus, "sidebar", "port-incoming", Json{{"n", 2}});
    write(Json{{"k", 201}});
    EXPECT_LE(loop.ui().pending(), waiting + 5) << "the changes of one key wait as one";
    loop.drain();

    std::vector<std::string> to_main, to_sidebar;
    for (const auto& e : views.emitted_to("main")) to_main.push_back(e.event + " " + dump_json(e.payload["changes"]));
    for (const auto& e : views.emitted_to("sidebar"))
        to_sidebar.push_back(e.event + " " + dump_json(e.event == "port-incoming" ? e.payload["n"] : e.payload["changes"]));
    EXPECT_EQ(to_main, (std::vector<std::string>{R"(storage-changed {"gone":{}})",
                                                 R"(storage-changed {"k":{"oldValue":0,"newValue":201}})"}));
    EXPECT_EQ(to_sidebar, (std::vector<std::string>{R"(storage-changed {"other":{"newValue":"a"}})", "port-incoming 1",
                                                    "port-incoming 2", R"(storage-changed {"k":{"newValue":201}})"}));
    // A page that reads every change gets them in the same places, folded the same way.
    std::vector<std::string> to_options;
    for (const auto& e : views.emitted_to("options")) to_options.push_back(dump_json(e.payload["changes"]));
    EXPECT_EQ(to_options, (std::vector<std::string>{R"({"other":{"newValue":"a"}})", R"({"gone":{}})",
                                                    R"({"k":{"oldValue":0,"newValue":201}})"}));
    // Numbers still rise in delivery order.
    uint64_t last = 0;
    for (const auto& e : views.emitted_to("sidebar")) {
        EXPECT_GT(e.payload["seq"].get<uint64_t>(), last);
        last = e.payload["seq"].get<uint64_t>();
    }
}

TEST(Theme, TextAndWindowThemeFromTheStoredSettings) {
    struct Case { const char* settings; const char* text; WindowTheme window; };
    for (auto [settings, text, window] : std::initializer_list<Case>{
             {nullptr, "system", WindowTheme::FollowDesktop},
             {R"({"provider":"openai"})", "system", WindowTheme::FollowDesktop},
             {R"({"theme":"dark"})", "dark", WindowTheme::Dark},
             {R"({"theme":"light"})", "light", WindowTheme::Light},
             {R"({"theme":""})", "", WindowTheme::FollowDesktop},
             {R"({"theme":"Dark"})", "Dark", WindowTheme::FollowDesktop},
             {R"({"theme":1})", "system", WindowTheme::FollowDesktop},
             {R"("dark")", "system", WindowTheme::FollowDesktop},
         }) {
        const auto stored = settings ? std::optional<Json>(parse_json(settings).value()) : std::nullopt;
        EXPECT_EQ(theme_text(stored), text) << (settings ? settings : "(none)");
        EXPECT_EQ(window_theme_for(theme_text(stored)), window) << (settings ? settings : "(none)");
    }
}

}  // namespace
}  // namespace velmora
