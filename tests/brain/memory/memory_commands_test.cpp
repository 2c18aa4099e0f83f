// What the options page shows of the saved memory and removes from it: one entry a save, newest
// first, without vectors, and removals that keep every other item.
#include "brain/memory/memory_commands.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "brain/memory/knowledge.hpp"
#include "shell/store/store.hpp"

namespace velmora {
namespace {

Json item(const char* id, const char* title, const char* url, const char* text, int64_t at) {
    return Json{{"id", id}, {"title", title}, {"url", url}, {"text", text}, {"vec", Json::array({0.6, 0.8})},
                {"model", "m"}, {"createdAt", at}};
}

struct MemoryCommands : ::testing::Test {
    boost::asio::io_context io;
    Store store{io.get_executor(), StoreArea{}, StoreArea{}};

    void SetUp() override {
        store.store_write_area(
            "local", Json{{"knowledge", Json::array({item("k_a1", "Rust book", "https://a.test/", "  First\n chunk  ", 100),
                                                     item("k_a2", "Rust book", "https://a.test/", "second", 100),
                                                     "not an item",
                                                     Json{{"title", "no id"}, {"text", "x"}, {"createdAt", 150}},
                                                     item("k_n1", "Shopping", "", std::string(300, 'w').c_str(), 200),
                                                     item("k_a3", "Rust book", "https://a.test/", "saved again", 300)})}});
    }
};

TEST_F(MemoryCommands, EachSaveIsOneEntryNewestFirstWithoutVectors) {
    const Json entries = memory_entries(store);
    ASSERT_EQ(entries.size(), 3u) << dump_json(entries);
    EXPECT_EQ(dump_json(entries[0]), R"({"ids":["k_a3"],"title":"Rust book","url":"https://a.test/","savedAt":300,)"
                                     R"("snippets":1,"preview":"saved again"})");
    EXPECT_EQ(entries[1]["ids"], Json::array({"k_n1"}));
    EXPECT_EQ(entries[1]["url"], "");
    // A long chunk is cut for the preview.
    EXPECT_EQ(entries[1]["preview"], std::string(kMemoryPreviewChars, 'w') + "…");
    EXPECT_EQ(entries[2]["ids"], Json::array({"k_a1", "k_a2"}));
    EXPECT_EQ(entries[2]["snippets"], 2);
    EXPECT_EQ(entries[2]["preview"], "First chunk");  // the first chunk, its white space squashed
    EXPECT_EQ(dump_json(entries).find("vec"), std::string::npos);
}

TEST_F(MemoryCommands, NothingStoredOrNotAListIsNoEntries) {
    for (const Json& stored : {Json(nullptr), Json("text"), Json::object(), Json::array()}) {
        store.store_write_area("local", Json{{"knowledge", stored}});
        EXPECT_EQ(memory_entries(store), Json::array()) << dump_json(stored);
    }
}

TEST_F(MemoryCommands, RemovingASaveKeepsEveryOtherItemInOrder) {
    EXPECT_EQ(remove_memory_items(store, {"k_a1", "k_a2", "k_missing"})["removed"], 2);
    const Json list = load_knowledge(store);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], "not an item");
    EXPECT_EQ(list[1]["title"], "no id");
    EXPECT_EQ(list[2]["id"], "k_n1");
    EXPECT_EQ(list[3]["id"], "k_a3");
    // Ids that match nothing leave the list as it is, and publish no change.
    auto changes = store.subscribe();
    EXPECT_EQ(remove_memory_items(store, {"k_a1"})["removed"], 0);
    EXPECT_EQ(load_knowledge(store).size(), 4u);
    EXPECT_FALSE(changes.try_recv().has_value());
}

}  // namespace
}  // namespace velmora
