// Saving memory: the layout of a saved item, vectors only when every chunk got one, and saves
// running side by side that keep every item.
#include "brain/memory/knowledge.hpp"

#include <regex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "shell/store/store.hpp"
#include "support/memory_parts.hpp"
#include "support/run_task.hpp"

namespace velmora {
namespace {

using testing::FakeReply;
using testing::MemoryParts;
using testing::run_task;

struct Knowledge : ::testing::Test {
    boost::asio::io_context io;
    Store store{io.get_executor(), StoreArea{}, StoreArea{}};
    // Before the parts: their HTTP client's network thread may still let go of a request
    // after the test, and what it lets go of belongs to this runtime.
    Runtime rt{2};
    MemoryParts parts{store};

    std::optional<DocumentVectors> embed(std::vector<std::string> chunks, Json settings = MemoryParts::openai_settings()) {
        return run_task(rt, embed_document(parts.memory, std::move(settings), std::move(chunks)));
    }
};

TEST_F(Knowledge, ASavedItemHasItsMembersInOrderAndOneSaveTime) {
    store.store_write_area("local", Json{{"knowledge", Json::array({Json{{"id", "k_old"}}})}});
    const DocumentVectors vectors{{{0.6, 0.8}, {std::nan(""), 1.0}}, std::string("text-embedding-3-small")};
    save_memory_chunks(store, "Title", "https://a.test/", {"one", "two"}, vectors);
    save_memory_chunks(store, "Note", "", {"three"}, std::nullopt);

    const Json list = load_knowledge(store);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["id"], "k_old");  // appended after what was there
    const std::regex id("k_[0-9a-z]{8}");
    std::set<std::string> ids;
    for (size_t i = 1; i < 4; ++i) {
        const std::string text = list[i]["id"].get<std::string>();
        EXPECT_TRUE(std::regex_match(text, id)) << text;
        ids.insert(text);
    }
    EXPECT_EQ(ids.size(), 3u);
    std::vector<std::string> members;
    for (auto& [k, v] : list[1].items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"id", "title", "url", "text", "vec", "model", "createdAt"}));
    EXPECT_EQ(dump_json(list[1]["vec"]), "[0.6,0.8]");
    EXPECT_EQ(dump_json(list[2]["vec"]), "[null,1.0]");  // not a finite number: null
    EXPECT_EQ(list[2]["model"], "text-embedding-3-small");
    EXPECT_EQ(list[1]["createdAt"], list[2]["createdAt"]);
    EXPECT_TRUE(list[1]["createdAt"].is_number_unsigned());
    EXPECT_EQ(dump_json(Json{{"title", list[3]["title"]}, {"url", list[3]["url"]}, {"text", list[3]["text"]},
                             {"vec", list[3]["vec"]}, {"model", list[3]["model"]}}),
              R"({"title":"Note","url":"","text":"three","vec":null,"model":null})");

    store.store_write_area("local", Json{{"knowledge", "broken"}});
    EXPECT_EQ(load_knowledge(store), Json::array());
    save_memory_chunks(store, "After", "", {"x"}, std::nullopt);
    EXPECT_EQ(load_knowledge(store).size(), 1u);
}

TEST_F(Knowledge, TheSearchLayoutIsMadeAgainOnlyAfterTheListChanged) {
    KnowledgeIndex index(store);
    store.store_write_area("local", Json{{"knowledge", Json::array({Json{{"id", "k_a"}}})}});
    const auto first = index.view();
    ASSERT_EQ(first->items.size(), 1u);
    // Many changes of other keys, more than the change channel has slots: the layout stays.
    for (int i = 0; i < 100; ++i) store.store_write_area("local", Json{{"other", i}});
    EXPECT_EQ(index.view(), first);
    save_memory_chunks(store, "Note", "", {"two"}, std::nullopt);
    const auto second = index.view();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->items.size(), 2u);
    EXPECT_EQ(index.view(), second);
}

TEST_F(Knowledge, SavesRunningSideBySideKeepEveryItem) {
    constexpr int kThreads = 8, kSaves = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int s = 0; s < kSaves; ++s)
                save_memory_chunks(store, "T" + std::to_string(t), "", {"chunk " + std::to_string(s)}, std::nullopt);
        });
    for (auto& th : threads) th.join();
    const Json list = load_knowledge(store);
    EXPECT_EQ(list.size(), static_cast<size_t>(kThreads * kSaves));
    std::set<std::string> seen;
    for (const auto& item : list) seen.insert(item["title"].get<std::string>() + "/" + item["text"].get<std::string>());
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kSaves));
}

TEST_F(Knowledge, DocumentsGetVectorsOnlyWhenEveryChunkGotOne) {
    parts.fake.reply(MemoryParts::vectors_reply({{3, 4}, {0, 1}}));
    auto both = embed({"a", "b"});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->model, "text-embedding-3-small");
    ASSERT_EQ(both->vectors.size(), 2u);
    EXPECT_DOUBLE_EQ(both->vectors[0][0], 0.6);
    EXPECT_EQ(parts.fake.requests()[0].json()["input"], Json::array({"a", "b"}));

    parts.fake.reply(MemoryParts::vectors_reply({{1, 0}}));  // one vector for two chunks
    EXPECT_FALSE(embed({"a", "b"}));
    parts.fake.reply(FakeReply::json(401, Json{{"error", {{"message", "no"}}}}));
    EXPECT_FALSE(embed({"a"}));
    EXPECT_FALSE(embed({"a"}, MemoryParts::no_embedding_settings()));
    EXPECT_EQ(parts.fake.request_count(), 3u);
}

}  // namespace
}  // namespace velmora
