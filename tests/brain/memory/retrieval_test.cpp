// Searching memory: the word rule, the ranking (vector dot products of the same model and
// length, keyword shares otherwise, the cut to K, no hit at or below 0), the hit's display text,
// and the layout that follows every change of "knowledge".
#include "brain/memory/retrieval.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "shell/store/store.hpp"
#include "support/memory_parts.hpp"
#include "support/run_task.hpp"
#include "util/js_string.hpp"

namespace velmora {
namespace {

using testing::FakeReply;
using testing::MemoryParts;
using testing::run_task;

constexpr const char* kOpenAiModel = "text-embedding-3-small";

Json parse(const char* text) { return parse_json(text).value(); }

Json item(const char* id, const char* text, Json vec = nullptr, Json model = nullptr) {
    return {{"id", id}, {"title", std::string("T ") + id}, {"url", ""}, {"text", text}, {"vec", std::move(vec)},
            {"model", std::move(model)}, {"createdAt", 1}};
}

std::string ids(const std::vector<MemoryHit>& hits) {
    std::string out;
    for (const auto& h : hits) {
        const Json* id = json_member(h.item, "id");
        out += (out.empty() ? "" : " ") + (id ? value_to_string(*id) : dump_json(h.item)) + (h.keyword ? "(kw)" : "");
    }
    return out;
}

TEST(WordTokens, RunsOfThreeOrMoreLowerCaseLettersAndDigits) {
    using Set = std::set<std::string>;
    struct Case { const char* text; Set want; };
    const Case cases[] = {
        {"GPU prices", {"gpu", "prices"}},
        {"the price of a gpu", {"the", "price", "gpu"}},
        {"ai go", {}},
        {"R&D", {}},
        {"Z\u00fcrich", {"rich"}},
        {"The the THE", {"the"}},
        {"abc123def, x99y!", {"abc123def", "x99y"}},
        {"\u041c\u043e\u0441\u043a\u0432\u0430 2024", {"2024"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(word_tokens(c.text), c.want) << c.text;

    EXPECT_DOUBLE_EQ(keyword_score("GPU prices", "the price of a gpu"), 0.5);
    EXPECT_DOUBLE_EQ(keyword_score("ai", "ai everywhere"), 0.0);  // a query without words scores 0
    EXPECT_DOUBLE_EQ(keyword_score("gpu gpu cpu", "GPU, gpu and a CPU"), 1.0);
}

TEST(MemoryHitLimit, TheToolsLimitElseRagTopKAtLeastOneFractionCut) {
    struct Case { const char* settings; uint64_t limit; size_t want; };
    const Case cases[] = {
        {R"({})", 0, 1},
        {R"({"ragTopK":0})", 0, 1},
        {R"({"ragTopK":4.9})", 0, 4},
        {R"({"ragTopK":"3"})", 0, 3},
        {R"({"ragTopK":"many"})", 0, 1},
        {R"({"ragTopK":-2})", 0, 1},
        {R"({"ragTopK":null})", 0, 1},
        {R"({"ragTopK":4})", 2, 2},
        {R"({"ragTopK":1e300})", 0, std::numeric_limits<size_t>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(memory_hit_limit(parse(c.settings), c.limit), c.want) << c.settings;
}

TEST(RankKnowledge, TheRankingTable) {
    const QueryVector q{{0.6, 0.8}, kOpenAiModel};
    const Json list = Json::array({
        item("a", "alpha beta", {0.6, 0.8}, kOpenAiModel),            // 1.0
        item("b", "alpha", {0.8, 0.6}, kOpenAiModel),                 // 0.96
        item("c", "alpha beta gamma", {0.0, 0.0}, kOpenAiModel),      // 0.0: never a hit
        item("d", "alpha beta", {-0.6, -0.8}, kOpenAiModel),          // -1.0: never a hit
        item("e", "alpha beta", {0.6, 0.8}, "gemini-embedding-001"),  // another model: keywords
        item("f", "alpha beta", {0.6, 0.8, 0.0}, kOpenAiModel),       // another length: keywords
        item("g", "nothing in common"),                               // keyword 0: not a hit
        item("h", "beta alpha"),                                      // keyword 1.0, after a
        parse("7"),                                                   // not an object: keyword 0
        item("i", "alpha", {"0.6", "0.8"}, kOpenAiModel),             // numbers read from texts: 1.0
    });
    const KnowledgeView view = build_knowledge_view(list);
    struct Case { const char* query; bool with_vector; size_t k; const char* want; };
    const Case cases[] = {
        {"alpha beta", true, 10, "a e(kw) f(kw) h(kw) i b"},
        {"alpha beta", true, 3, "a e(kw) f(kw)"},
        {"alpha beta", true, 1, "a"},
        {"alpha beta", false, 10, "a(kw) c(kw) d(kw) e(kw) f(kw) h(kw) b(kw) i(kw)"},
        {"gamma", false, 10, "c(kw)"},
        {"unrelated words", false, 10, ""},
        {"ai", false, 10, ""},
    };
    for (const auto& c : cases) {
        const auto hits = rank_knowledge(view, c.query, c.with_vector ? std::optional<QueryVector>(q) : std::nullopt, c.k);
        EXPECT_EQ(ids(hits), c.want) << c.query << " k=" << c.k << (c.with_vector ? " vector" : "");
    }
    // Dropped after the cut: the three best of a, c, d are a, c, d, and only a stays.
    const KnowledgeView acd = build_knowledge_view(Json::array({list[0], list[2], list[3]}));
    EXPECT_EQ(ids(rank_knowledge(acd, "zzz", q, 3)), "a");
    // A hit carries the stored item, its vector as stored.
    const auto hits = rank_knowledge(view, "alpha beta", q, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_TRUE(json_equal(hits[0].item, list[0]));
    EXPECT_DOUBLE_EQ(hits[0].score, 1.0);
    const auto texts = rank_knowledge(view, "alpha", q, 10);
    ASSERT_FALSE(texts.empty());
    for (const auto& h : texts) {
        if (h.item["id"] == "i") EXPECT_TRUE(json_equal(h.item, list[9]));
    }
}

TEST(RankKnowledge, EqualScoresKeepTheStoredOrder) {
    const Json list = Json::array({item("x", "cat"), item("y", "cat dog"), item("z", "cat")});
    EXPECT_EQ(ids(rank_knowledge(build_knowledge_view(list), "cat", std::nullopt, 10)), "x(kw) y(kw) z(kw)");
    EXPECT_EQ(ids(rank_knowledge(build_knowledge_view(list), "cat dog", std::nullopt, 10)), "y(kw) x(kw) z(kw)");
}

TEST(FormatMemoryHit, LabelTitleAddressAndText) {
    struct Case { const char* item; double score; bool keyword; const char* want; };
    const Case cases[] = {
        {R"({"title":"Page","url":"https://a.test/","text":"Body"})", 0.8349, false, "[0.83] Page — https://a.test/\nBody"},
        {R"({"title":"Page","url":"","text":"Body"})", 0.5, true, "[kw] Page\nBody"},
        {R"({"title":"","url":"https://a.test/","text":"Body"})", 1, false, "[1.00] (untitled) — https://a.test/\nBody"},
        {R"({"title":5,"text":["x"]})", 0.126, false, "[0.13] 5\n[\"x\"]"},
        {R"({"title":"Note"})", -0.0, false, "[0.00] Note\n"},
        {R"("just text")", 1, true, "[kw] (untitled)\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_memory_hit(MemoryHit{parse(c.item), c.score, c.keyword}), c.want) << c.item;
}

struct RankMemory : ::testing::Test {
    boost::asio::io_context io;
    Store store{io.get_executor(), StoreArea{}, StoreArea{}};
    // Before the parts: their HTTP client's network thread may still let go of a request
    // after the test, and what it lets go of belongs to this runtime.
    Runtime rt{2};
    MemoryParts parts{store};

    std::vector<MemoryHit> rank(const std::string& query, Json settings, uint64_t limit = 0) {
        return run_task(rt, rank_memory(parts.memory, query, std::move(settings), limit));
    }
};

TEST_F(RankMemory, AnEmptyMemoryEmbedsNothing) {
    EXPECT_TRUE(rank("anything", MemoryParts::openai_settings()).empty());
    store.store_write_area("local", Json{{"knowledge", "not a list"}});
    EXPECT_TRUE(rank("anything", MemoryParts::openai_settings()).empty());
    EXPECT_EQ(parts.fake.request_count(), 0u);
}

TEST_F(RankMemory, TheQueryIsEmbeddedAsAQueryAndComparedWithItsOwnModelsVectors) {
    store.store_write_area("local", Json{{"knowledge", Json::array({item("a", "cats", {1.0, 0.0}, kOpenAiModel),
                                                                     item("b", "dogs", {0.0, 1.0}, kOpenAiModel)})}});
    parts.fake.reply(MemoryParts::vectors_reply({{0.0, 2.0}}));
    const auto hits = rank("pets", MemoryParts::openai_settings());
    EXPECT_EQ(ids(hits), "b");
    ASSERT_EQ(parts.fake.request_count(), 1u);
    EXPECT_EQ(dump_json(parts.fake.requests()[0].json()),
              R"({"model":"text-embedding-3-small","input":["pets"],"encoding_format":"float"})");

    // Gemini vectors of the same length: the query's model differs, so they are searched by words.
    parts.fake.reply(FakeReply::json(200, parse(R"({"embeddings":[{"values":[0,1]}]})")));
    const auto by_words = rank("dogs", Json{{"provider", "gemini"}, {"keys", {{"gemini", "g"}}}});
    EXPECT_EQ(ids(by_words), "b(kw)");
    EXPECT_EQ(parts.fake.requests()[1].json()["requests"][0]["taskType"], "RETRIEVAL_QUERY");
}

TEST_F(RankMemory, AFailedQueryEmbeddingLeavesKeywordScores) {
    store.store_write_area("local", Json{{"knowledge", Json::array({item("a", "cats", {1.0, 0.0}, kOpenAiModel)})}});
    parts.fake.reply(FakeReply::json(500, parse(R"({"error":{"message":"down"}})")));
    EXPECT_EQ(ids(rank("cats", MemoryParts::openai_settings())), "a(kw)");
    EXPECT_EQ(ids(rank("cats", MemoryParts::no_embedding_settings())), "a(kw)");
}

TEST_F(RankMemory, ASearchSeesEveryChangeOfTheListWhoeverMadeIt) {
    store.store_write_area("local", Json{{"knowledge", Json::array({item("a", "first note")})}});
    EXPECT_EQ(ids(rank("note", MemoryParts::no_embedding_settings(), 10)), "a(kw)");
    // The pages replace the list.
    store.store_write_area("local", Json{{"knowledge", Json::array({item("b", "second note")})}});
    EXPECT_EQ(ids(rank("note", MemoryParts::no_embedding_settings(), 10)), "b(kw)");
    // More changes than the change channel keeps, the last one to "knowledge".
    for (int i = 0; i < 70; ++i) store.store_write_area("local", Json{{"other", i}});
    store.store_update("local", "knowledge", [](std::optional<Json> list) -> std::optional<Json> {
        list->push_back(item("c", "third note"));
        return list;
    });
    for (int i = 0; i < 70; ++i) store.store_write_area("local", Json{{"other", i + 100}});
    EXPECT_EQ(ids(rank("note", MemoryParts::no_embedding_settings(), 10)), "b(kw) c(kw)");
    store.store_clear_area("local");
    EXPECT_TRUE(rank("note", MemoryParts::no_embedding_settings(), 10).empty());
}

}  // namespace
}  // namespace velmora
