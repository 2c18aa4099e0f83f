#include "shell/browser/tab_menus.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "brain/startup.hpp"
#include "shell/store/store.hpp"

namespace velmora {
namespace {

std::vector<std::string> titles(const std::vector<TabMenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.title);
    return out;
}

ContextMenuAsk on_page() { return ContextMenuAsk{}; }

ContextMenuAsk on_selection(std::string text) {
    ContextMenuAsk ask;
    ask.on_selection = true;
    ask.selection = std::move(text);
    return ask;
}

TEST(TabMenus, TheStoredItemsShowForTheClicksTheirContextsName) {
    const Json stored = default_context_menus();
    EXPECT_EQ(titles(tab_menu_items(stored, on_page())), std::vector<std::string>{"Summarize this page with AI Velmora"});
    const auto picked = tab_menu_items(stored, on_selection("  the red fox "));
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].title, "Ask AI Velmora about \"the red fox\"");
    EXPECT_EQ(picked[0].chat_text, "the red fox");
    EXPECT_EQ(tab_menu_items(stored, on_page())[0].chat_text, "Summarize this page.");

    // A long selection is cut in the menu, not in what is asked.
    const std::string long_text(60, 'x');
    const auto cut = tab_menu_items(stored, on_selection(long_text));
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].title, "Ask AI Velmora about \"" + std::string(kMenuSelectionChars, 'x') + "\u2026\"");
    EXPECT_EQ(cut[0].chat_text, long_text);

    // A click on a link or an image is not a click on the page; a selection without text
    // (the page did not say) is none.
    ContextMenuAsk link;
    link.on_link = true;
    EXPECT_TRUE(tab_menu_items(stored, link).empty());
    EXPECT_EQ(titles(tab_menu_items(stored, on_selection("  "))), std::vector<std::string>{"Summarize this page with AI Velmora"});
}

TEST(TabMenus, UnknownOrMalformedItemsAreLeftOut) {
    const Json stored = Json::parse(R"([
        {"id": "share", "title": "Share", "contexts": ["all"]},
        {"id": "summarize-page", "title": "", "contexts": ["page"]},
        {"id": "summarize-page", "title": "No contexts"},
        {"id": "summarize-page", "title": "Everywhere", "contexts": ["all"]},
        "not an item", 7
    ])");
    EXPECT_EQ(titles(tab_menu_items(stored, on_page())), std::vector<std::string>{"Everywhere"});
    EXPECT_TRUE(tab_menu_items(Json("x"), on_page()).empty());
}

TEST(TabMenus, TheMenuReadsTheSessionAreaAndAChosenItemAsksThePanel) {
    boost::asio::io_context io;
    Store store(io.get_executor(), StoreArea{}, StoreArea{});
    std::vector<std::string> asked;
    auto ask_panel = [&](const std::string& text) { asked.push_back(text); };
    EXPECT_TRUE(tab_context_menu(store, on_page(), ask_panel).empty());  // before start-up wrote them
    store.store_write_area("session", Json{{"__contextMenus", default_context_menus()}});
    auto entries = tab_context_menu(store, on_selection("lichen"), ask_panel);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].title, "Ask AI Velmora about \"lichen\"");
    entries[0].run();
    EXPECT_EQ(asked, std::vector<std::string>{"lichen"});
}

}  // namespace
}  // namespace velmora
