// Embeddings: the provider choice, the batches sent to a fake embedding server on 127.0.0.1,
// the bodies and headers of each provider, and the vectors read back in input order at unit
// length.
#include "providers/embeddings.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_provider.hpp"
#include "support/recorded_waits.hpp"
#include "support/run_task.hpp"

namespace velmora {
namespace {

using testing::FakeProvider;
using testing::FakeReply;
using testing::RecordedWaits;
using testing::run_task;

Json parse(const char* text) { return parse_json(text).value(); }

// An OpenAI-style reply with one vector per index given, each (index + 1, 1).
Json openai_reply(const std::vector<int>& indexes) {
    Json data = Json::array();
    for (int i : indexes) data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", {i + 1, 1}}});
    return {{"object", "list"}, {"data", std::move(data)}};
}

std::vector<std::string> texts(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back("text " + std::to_string(i));
    return out;
}

Task<Result<Embeddings>> run_embed(const ProviderContext* ctx, Json settings, std::vector<std::string> list,
                                   std::string task) {
    CloudBaseFn base;  // the built-in address unless a test sets one
    co_return co_await embed_texts(*ctx, std::move(settings), std::move(list), std::move(task), std::move(base));
}

Task<Result<Embeddings>> run_embed_at(const ProviderContext* ctx, Json settings, std::vector<std::string> list,
                                      CloudBaseFn base) {
    std::string task;
    co_return co_await embed_texts(*ctx, std::move(settings), std::move(list), std::move(task), std::move(base));
}

class Embed : public ::testing::Test {
protected:
    Embed() {
        ProviderEndpoints endpoints;
        endpoints.openai_embeddings = fake.url("/v1/embeddings");
        endpoints.gemini_api = fake.url();
        ProviderTimings timings;
        timings.retry = waits.timing([](uint32_t) { return 5; });
        ctx = std::make_unique<ProviderContext>(client, endpoints, timings);
        signed_in = std::make_unique<ProviderContext>(client, endpoints, timings, [] { return token(); });
    }

    static Task<Result<std::string>> token() { co_return std::string("cloud-token"); }

    Result<Embeddings> embed(Json settings, std::vector<std::string> list, std::string task = "") {
        return run_task(rt, run_embed(ctx.get(), std::move(settings), std::move(list), std::move(task)));
    }

    Json openai() { return {{"provider", "claude"}, {"keys", {{"openai", "sk-open"}}}}; }

    Runtime rt{2};
    FakeProvider fake;
    std::shared_ptr<HttpClient> client = HttpClient::create().value();
    RecordedWaits waits;
    std::unique_ptr<ProviderContext> ctx;
    std::unique_ptr<ProviderContext> signed_in;
};

TEST(EmbeddingChoice, TheChatProviderWhenItEmbedsElseTheFirstUsableInOrder) {
    struct Case { const char* settings; const char* want; };
    const Case cases[] = {
        {R"({"provider":"claude","keys":{"gemini":"g","openai":"o"}})", "openai"},
        {R"({"provider":"gemini","keys":{"gemini":"g","openai":"o"}})", "gemini"},
        {R"({"provider":"cloud","keys":{"openai":"o"}})", "cloud"},
        {R"({"keys":{"gemini":"g"}})", "gemini"},
        {R"({"provider":"local","keys":{"gemini":" g "}})", "gemini"},
        {R"({"provider":"openai","keys":{"openai":"  "},"custom":{"baseUrl":"http://h/v1/"}})", "custom"},
        {R"({"provider":"custom","custom":{"baseUrl":"http://h/v1"},"keys":{"openai":"o"}})", "custom"},
        {R"({"provider":"custom","custom":{"baseUrl":" / "},"keys":{"openai":"o"}})", "openai"},
        {R"({"provider":"claude","keys":{"claude":"c"}})", nullptr},
        {R"({"provider":"local","custom":{"baseUrl":"   "}})", nullptr},
        {R"({"provider":7,"keys":{"openai":"o"}})", "openai"},
    };
    for (const auto& c : cases) {
        auto got = choose_embedding_provider(parse(c.settings));
        if (c.want) {
            EXPECT_EQ(got.value_or(got ? "" : got.error()), c.want) << c.settings;
        } else {
            ASSERT_FALSE(got) << c.settings;
            EXPECT_EQ(got.error(), kNoEmbeddingProviderText) << c.settings;
        }
    }
    for (auto [key, model] : std::initializer_list<std::pair<const char*, const char*>>{
             {"openai", "text-embedding-3-small"}, {"custom", "text-embedding-3-small"},
             {"gemini", "gemini-embedding-001"}, {"cloud", "avmo-embed"}, {"claude", ""}, {"local", ""}, {"", ""}})
        EXPECT_EQ(embedding_model(key), model) << key;
}

TEST(EmbeddingVectors, RepliesAreReadInIndexOrderAndScaledToUnitLength) {
    // Index 1 before 0 comes back in index order; a missing or fractional index counts as 0 and
    // equal indexes keep the reply's order.
    EXPECT_EQ(parse_openai_embeddings(parse(R"({"data":[{"index":1,"embedding":[1]},{"index":0,"embedding":[2]}]})")),
              (std::vector<std::vector<double>>{{2}, {1}}));
    EXPECT_EQ(parse_openai_embeddings(parse(
                  R"({"data":[{"index":2,"embedding":[1]},{"embedding":[2]},{"index":0.5,"embedding":[3]},)"
                  R"({"index":18446744073709551615,"embedding":[4]},{"index":-1,"embedding":["x",true,5]},{"index":1}]})")),
              (std::vector<std::vector<double>>{{0, 0, 5}, {2}, {3}, {4}, {}, {1}}));
    EXPECT_TRUE(parse_openai_embeddings(parse(R"({"data":{"0":1}})")).empty());
    EXPECT_EQ(parse_gemini_embeddings(parse(R"({"embeddings":[{"values":[1,2.5]},{"x":1},{"values":[null]}]})")),
              (std::vector<std::vector<double>>{{1, 2.5}, {}, {0}}));

    struct Case { std::vector<double> in, want; };
    const Case cases[] = {{{3, 4}, {0.6, 0.8}}, {{0, 0, 0}, {0, 0, 0}}, {{}, {}}, {{-2}, {-1}}};
    for (auto c : cases) {
        normalise_vector(c.in);
        ASSERT_EQ(c.in.size(), c.want.size());
        for (size_t i = 0; i < c.in.size(); ++i) EXPECT_DOUBLE_EQ(c.in[i], c.want[i]);
    }
}

TEST_F(Embed, NinetySevenTextsGoAsBatchesOfNinetySixAndOneInInputOrder) {
    std::vector<int> first(96);
    for (int i = 0; i < 96; ++i) first[i] = 95 - i;  // the server answers back to front
    fake.reply(FakeReply::json(200, openai_reply(first)));
    fake.reply(FakeReply::json(200, openai_reply({0})));
    auto got = embed(openai(), texts(97));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->model, "text-embedding-3-small");
    ASSERT_EQ(got->vectors.size(), 97u);
    // Vector j of a batch was (j + 1, 1) before scaling: the ratio of its parts gives j back.
    for (size_t i = 0; i < 97; ++i) {
        ASSERT_EQ(got->vectors[i].size(), 2u);
        EXPECT_NEAR(got->vectors[i][0] / got->vectors[i][1], static_cast<double>(i % 96 + 1), 1e-9) << i;
        EXPECT_NEAR(got->vectors[i][0] * got->vectors[i][0] + got->vectors[i][1] * got->vectors[i][1], 1.0, 1e-12);
    }

    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/v1/embeddings");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-open");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    ASSERT_EQ(sent[0].json()["input"].size(), 96u);
    EXPECT_EQ(sent[0].json()["input"][95], "text 95");
    EXPECT_EQ(dump_json(sent[1].json()), R"({"model":"text-embedding-3-small","input":["text 96"],"encoding_format":"float"})");
}

TEST_F(Embed, ItemsOutOfIndexOrderComeBackInInputOrder) {
    fake.reply(FakeReply::json(200, parse(R"({"data":[{"index":1,"embedding":[0,2]},{"index":0,"embedding":[3,4]}]})")));
    auto got = embed(openai(), {"first", "second"});
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->vectors.size(), 2u);
    EXPECT_DOUBLE_EQ(got->vectors[0][0], 0.6);
    EXPECT_DOUBLE_EQ(got->vectors[0][1], 0.8);
    EXPECT_EQ(got->vectors[1], (std::vector<double>{0, 1}));
}

TEST_F(Embed, ExactlyNinetySixTextsMakeOneRequest) {
    std::vector<int> all(96);
    for (int i = 0; i < 96; ++i) all[i] = i;
    fake.reply(FakeReply::json(200, openai_reply(all)));
    auto got = embed(openai(), texts(96));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->vectors.size(), 96u);
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(Embed, AnEmptyListSendsNothingButStillNeedsAProvider) {
    auto got = embed(parse(R"({"provider":"gemini","keys":{"gemini":"g"}})"), {});
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->vectors.empty());
    EXPECT_EQ(got->model, "gemini-embedding-001");

    auto none = embed(parse(R"({"provider":"claude","keys":{"claude":"c"}})"), {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), kNoEmbeddingProviderText);
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(Embed, GeminiGetsItsOwnBodyWithTheTaskTypeAndTheKeyHeader) {
    fake.reply(FakeReply::json(200, parse(R"({"embeddings":[{"values":[3,4]},{"values":[0,0]}]})")));
    auto got = embed(parse(R"({"provider":"gemini","keys":{"gemini":" key-g ","openai":"o"}})"), {"a", "b"},
                     "RETRIEVAL_QUERY");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->model, "gemini-embedding-001");
    ASSERT_EQ(got->vectors.size(), 2u);
    EXPECT_DOUBLE_EQ(got->vectors[0][1], 0.8);
    EXPECT_EQ(got->vectors[1], (std::vector<double>{0, 0}));

    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/v1beta/models/gemini-embedding-001:batchEmbedContents");
    EXPECT_EQ(sent[0].header("x-goog-api-key"), "key-g");
    EXPECT_FALSE(sent[0].header("authorization"));
    EXPECT_EQ(dump_json(sent[0].json()),
              R"({"requests":[{"model":"models/gemini-embedding-001","content":{"parts":[{"text":"a"}]},)"
              R"("taskType":"RETRIEVAL_QUERY","outputDimensionality":768},{"model":"models/gemini-embedding-001",)"
              R"("content":{"parts":[{"text":"b"}]},"taskType":"RETRIEVAL_QUERY","outputDimensionality":768}]})");
}

TEST_F(Embed, AnEmptyTaskTypeIsSentAsADocument) {
    fake.reply(FakeReply::json(200, parse(R"({"embeddings":[{"values":[1]}]})")));
    ASSERT_TRUE(embed(parse(R"({"provider":"gemini","keys":{"gemini":"g"}})"), {"a"}, ""));
    EXPECT_EQ(fake.requests()[0].json()["requests"][0]["taskType"], "RETRIEVAL_DOCUMENT");
}

TEST_F(Embed, ACustomEndpointWithoutAKeySendsNoAuthorization) {
    fake.reply(FakeReply::json(200, openai_reply({0})));
    auto got = embed(Json{{"provider", "custom"}, {"custom", {{"baseUrl", fake.url("/custom/v1//")}}}}, {"a"});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->model, "text-embedding-3-small");
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/custom/v1/embeddings");
    EXPECT_FALSE(sent[0].header("authorization"));
}

TEST_F(Embed, TheCloudEmbedsWithItsTokenAtItsBaseAddress) {
    fake.always(FakeReply::json(200, openai_reply({0})));
    const std::string base = fake.url("/acct");
    auto got = run_task(rt, run_embed_at(signed_in.get(), parse(R"({"provider":"cloud","keys":{"openai":"o"}})"),
                                         texts(97), [base] { return base; }));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->model, "avmo-embed");
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].target, "/acct/v1/embeddings");
    EXPECT_EQ(sent[1].header("authorization"), "Bearer cloud-token");
    EXPECT_EQ(dump_json(sent[1].json()), R"({"model":"avmo-embed","input":["text 96"]})");
}

TEST_F(Embed, TheCloudWithoutASessionFailsWithTheSignInSentenceEvenWithOtherKeys) {
    auto got = embed(parse(R"({"provider":"cloud","keys":{"openai":"o","gemini":"g"}})"), {"a"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Not signed in to AI Velmora. Open the model menu and sign in to use the cloud models.");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(Embed, ARateLimitIsRetriedThenFailsWithTheProvidersWords) {
    fake.always(FakeReply::json(429, parse(R"({"error":{"message":"slow down"}})")));
    auto got = embed(openai(), {"a"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "429 Too Many Requests — slow down — rate limit or quota reached. Wait a few seconds and try again, slow "
              "down requests, or check your plan/billing.");
    EXPECT_EQ(fake.request_count(), 4u);
    EXPECT_EQ(waits.waits(), (std::vector<uint64_t>{5, 5, 5}));
}

TEST_F(Embed, AFailedLaterBatchFailsTheWholeCall) {
    std::vector<int> all(96);
    for (int i = 0; i < 96; ++i) all[i] = i;
    fake.reply(FakeReply::json(200, openai_reply(all)));
    fake.reply(FakeReply::json(401, parse(R"({"error":{"message":"bad key"}})")));
    auto got = embed(openai(), texts(97));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("401 Unauthorized — bad key", 0), 0u) << got.error();
}

TEST_F(Embed, ABodyThatIsNotJsonFailsTheCall) {
    fake.reply(FakeReply::text(200, "<html>oops</html>"));
    auto got = embed(openai(), {"a"});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("OpenAI"), std::string::npos) << got.error();
}

}  // namespace
}  // namespace velmora
