#include "brain/cloud_prices.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "brain/brain.hpp"
#include "platform/net/http_client.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_provider.hpp"
#include "util/js_string.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::FakeReply;

Json parse(const char* text) { return parse_json(text).value(); }

// --- Reading the model list --------------------------------------------------------------

TEST(CloudPrices, EntriesBecomeTableRowsOrAreLeftOut) {
    struct Case {
        const char* what;
        const char* entry;
        std::optional<CloudPriceRate> want;  // the row of the entry's id "m"; none: left out
    };
    const std::vector<Case> cases = {
        {"text prices", R"({"id":"m","pricing":{"prompt_per_1m":"0.15","completion_per_1m":"0.6"}})",
         CloudPriceRate{0.15, 0.6}},
        {"number prices", R"({"id":"m","pricing":{"prompt_per_1m":0.15,"completion_per_1m":0.6}})",
         CloudPriceRate{0.15, 0.6}},
        {"words after the number",
         R"({"id":"m","pricing":{"prompt_per_1m":"0.15 EUR per 1M","completion_per_1m":" 6e-1eur"}})",
         CloudPriceRate{0.15, 0.6}},
        {"integer prices", R"({"id":"m","pricing":{"prompt_per_1m":3,"completion_per_1m":"15"}})",
         CloudPriceRate{3, 15}},
        {"prompt only", R"({"id":"m","pricing":{"prompt_per_1m":"2.5"}})", CloudPriceRate{2.5, 0}},
        {"completion only", R"({"id":"m","pricing":{"prompt_per_1m":null,"completion_per_1m":"4"}})",
         CloudPriceRate{0, 4}},
        {"one price unreadable", R"({"id":"m","pricing":{"prompt_per_1m":"free","completion_per_1m":"1"}})",
         CloudPriceRate{0, 1}},
        {"pricing null", R"({"id":"m","pricing":null})", std::nullopt},
        {"pricing missing", R"({"id":"m","context_window":128000})", std::nullopt},
        {"pricing false", R"({"id":"m","pricing":false})", std::nullopt},
        {"pricing empty", R"({"id":"m","pricing":{}})", std::nullopt},
        {"no price reads", R"({"id":"m","pricing":{"prompt_per_1m":"free","completion_per_1m":"n/a"}})",
         std::nullopt},
        {"infinite prices", R"({"id":"m","pricing":{"prompt_per_1m":"Infinity","completion_per_1m":"1e999"}})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        const Json reply{{"data", Json::array({parse(c.entry)})}};
        const CloudPriceTable table = cloud_price_table(cloud_models_from_reply(reply));
        const auto row = table.find("m");
        if (!c.want) {
            EXPECT_TRUE(table.empty()) << c.what;
            continue;
        }
        ASSERT_NE(row, table.end()) << c.what;
        EXPECT_DOUBLE_EQ(row->second.prompt_per_1m, c.want->prompt_per_1m) << c.what;
        EXPECT_DOUBLE_EQ(row->second.completion_per_1m, c.want->completion_per_1m) << c.what;
    }
}

TEST(CloudPrices, EntriesWithoutATruthyIdAreSkipped) {
    const Json reply = parse(R"({"data":[
        {"id":0,"pricing":{"prompt_per_1m":1}},
        {"id":"","pricing":{"prompt_per_1m":1}},
        {"pricing":{"prompt_per_1m":1}},
        {"id":null,"pricing":{"prompt_per_1m":1}},
        {"id":false,"pricing":{"prompt_per_1m":1}},
        "not an entry",
        {"id":7,"pricing":{"prompt_per_1m":1}}
    ]})");
    const auto models = cloud_models_from_reply(reply);
    ASSERT_EQ(models.size(), 1u);
    EXPECT_TRUE(json_equal(models[0].id, 7));
    const CloudPriceTable table = cloud_price_table(models);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first, "7");
}

TEST(CloudPrices, APriceBelowZeroCountsAsZero) {
    const Json reply = parse(R"({"data":[
        {"id":"text","pricing":{"prompt_per_1m":"-0.15","completion_per_1m":"0.6"}},
        {"id":"number","pricing":{"prompt_per_1m":0.15,"completion_per_1m":-0.6}},
        {"id":"both","pricing":{"prompt_per_1m":"-1 EUR","completion_per_1m":"-2"}},
        {"id":"zero","pricing":{"prompt_per_1m":"-0","completion_per_1m":"1e-999"}}
    ]})");
    const CloudPriceTable table = cloud_price_table(cloud_models_from_reply(reply));
    ASSERT_EQ(table.size(), 4u) << "a negative price is a price: the model stays, at 0";
    EXPECT_EQ(table.at("text").prompt_per_1m, 0.0);
    EXPECT_DOUBLE_EQ(table.at("text").completion_per_1m, 0.6);
    EXPECT_DOUBLE_EQ(table.at("number").prompt_per_1m, 0.15);
    EXPECT_EQ(table.at("number").completion_per_1m, 0.0);
    EXPECT_EQ(table.at("both").prompt_per_1m, 0.0);
    EXPECT_EQ(table.at("both").completion_per_1m, 0.0);
    const Json usage{{"prompt_tokens", 2000}, {"completion_tokens", 500}};
    ModelReply reply_on_text;
    reply_on_text.model = "text";
    reply_on_text.usage = usage;
    EXPECT_NEAR(*reply_cost_euro(reply_on_text, table), 0.0003, 1e-12) << "only the completion costs";
    // A table from elsewhere with a negative rate still never lowers the spending.
    EXPECT_EQ(*reply_cost_euro(reply_on_text, CloudPriceTable{{"text", {-5, -5}}}), 0.0);
}

TEST(CloudPrices, ReplyWithoutADataArrayHoldsNoModels) {
    for (const char* text : {R"({})", R"({"data":null})", R"({"data":{"id":"m"}})", R"([{"id":"m"}])", R"("x")"})
        EXPECT_TRUE(cloud_models_from_reply(parse(text)).empty()) << text;
}

TEST(CloudPrices, ModelsSortByIdBytesAndTheLaterOfOneIdWins) {
    const Json reply = parse(R"({"data":[
        {"id":"\u00e9clair","pricing":{"prompt_per_1m":1}},
        {"id":"b","pricing":{"prompt_per_1m":"1"}},
        {"id":"Z","pricing":{"prompt_per_1m":2}},
        {"id":"b","pricing":{"prompt_per_1m":"3"}},
        {"id":"a-2","pricing":{"prompt_per_1m":4}},
        {"id":"a","pricing":{"prompt_per_1m":5}},
        {"id":"b","pricing":null}
    ]})");
    const auto models = cloud_models_from_reply(reply);
    std::vector<std::string> order;
    for (const auto& m : models) order.push_back(value_to_string(m.id) + "=" + m.prompt_per_1m);
    // Upper case before lower case, and the two-byte "é" after every ASCII id.
    const std::vector<std::string> want = {"Z=2", "a=5", "a-2=4", "b=1", "b=3", "b=", "\xC3\xA9" "clair=1"};
    EXPECT_EQ(order, want);

    const CloudPriceTable table = cloud_price_table(models);
    // The unpriced last "b" leaves the row of the one before it.
    EXPECT_DOUBLE_EQ(table.at("b").prompt_per_1m, 3);
    EXPECT_EQ(table.size(), 5u);
}

TEST(CloudPrices, ModelIsNormalisedWithItsMembersInOrder) {
    const Json entries = parse(R"([
        {"id":"m1","context_window":"128000","pricing":{"prompt_per_1m":0.15,"completion_per_1m":"0.6","currency":"USD"}},
        {"id":"m2","context_window":"large","pricing":{"currency":""}},
        {"id":"m3","context_window":null}
    ])");
    size_t position = 0;
    std::vector<std::string> got;
    while (auto model = parse_cloud_model(entries, position)) got.push_back(dump_json(model->json()));
    const std::vector<std::string> want = {
        R"({"id":"m1","label":"","context":128000,"promptPer1m":"0.15","completionPer1m":"0.6","currency":"USD"})",
        R"({"id":"m2","label":"","context":0,"promptPer1m":"","completionPer1m":"","currency":"EUR"})",
        R"({"id":"m3","label":"","context":0,"promptPer1m":"","completionPer1m":"","currency":"EUR"})",
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(position, 3u);
}

TEST(CloudPrices, LeadingNumberReadsOnlyADecimalPrefix) {
    struct Case {
        Json value;
        double want;  // NaN: no number
    };
    const double nan = std::nan("");
    const std::vector<Case> cases = {
        {0.25, 0.25},         {"42", 42},       {"  -1.5e2 tokens", -150}, {"+3", 3},       {".5", 0.5},
        {"5.", 5},            {"7e", 7},        {"7e+", 7},                {"1e-3x", 0.001}, {"\xC2\xA0" "8", 8},
        {"0x10", 0},          {"abc", nan},     {"", nan},                 {"-", nan},      {".", nan},
        {"Infinity", nan},    {"nan", nan},     {nullptr, nan},            {true, nan},     {Json::array({1}), nan},
        {Json::object(), nan},
    };
    for (const auto& c : cases) {
        const double got = leading_number(c.value);
        if (std::isnan(c.want)) EXPECT_TRUE(std::isnan(got)) << dump_json(c.value) << " gave " << got;
        else EXPECT_DOUBLE_EQ(got, c.want) << dump_json(c.value);
    }
    EXPECT_TRUE(std::isinf(leading_number("1e999")));
}

// --- Pricing a reply ---------------------------------------------------------------------

ModelReply reply_of(std::optional<std::string> model, std::optional<Json> usage) {
    ModelReply reply;
    reply.model = std::move(model);
    reply.usage = std::move(usage);
    return reply;
}

TEST(CloudPrices, ReplyCostsItsTokensAtTheModelsPrices) {
    const CloudPriceTable table{{"m", {0.15, 0.6}}, {"", {1, 1}}};
    const Json usage{{"prompt_tokens", 2000}, {"completion_tokens", 500}};
    const auto cost = reply_cost_euro(reply_of("m", usage), table);
    ASSERT_TRUE(cost);
    EXPECT_NEAR(*cost, 0.0006, 1e-12);

    // Counts read as JavaScript numbers; one that is not a number counts as nothing.
    const auto texts = reply_cost_euro(reply_of("m", Json{{"prompt_tokens", "2000"}, {"completion_tokens", "x"}}), table);
    ASSERT_TRUE(texts);
    EXPECT_NEAR(*texts, 0.0003, 1e-12);
    // A reply that names no model is looked up under the empty id.
    EXPECT_TRUE(reply_cost_euro(reply_of(std::nullopt, usage), table));
    // Counts the provider got wrong never lower the spending or make it endless.
    const auto odd = reply_cost_euro(reply_of("m", Json{{"prompt_tokens", -2000}, {"completion_tokens", 500}}), table);
    ASSERT_TRUE(odd);
    EXPECT_NEAR(*odd, 0.0003, 1e-12);
    const auto huge = reply_cost_euro(reply_of("m", Json{{"prompt_tokens", "Infinity"}, {"completion_tokens", 0}}), table);
    ASSERT_TRUE(huge);
    EXPECT_EQ(*huge, 0.0);
}

TEST(CloudPrices, ReplyWithoutEverythingItNeedsHasNoCost) {
    const CloudPriceTable table{{"m", {0.15, 0.6}}};
    const Json usage{{"prompt_tokens", 2000}, {"completion_tokens", 500}};
    EXPECT_FALSE(reply_cost_euro(reply_of("m", usage), std::nullopt));
    EXPECT_FALSE(reply_cost_euro(reply_of("m", usage), CloudPriceTable{}));
    EXPECT_FALSE(reply_cost_euro(reply_of("m", std::nullopt), table));
    EXPECT_FALSE(reply_cost_euro(reply_of("other", usage), table));
    EXPECT_FALSE(reply_cost_euro(reply_of(std::nullopt, usage), table));
}

// --- Loading from a fake cloud -----------------------------------------------------------

struct TokenSource {
    std::atomic<int> calls{0};
    std::optional<std::string> token = std::string("tok-123");
};

Task<Result<std::string>> give_token(std::shared_ptr<TokenSource> source) {
    ++source->calls;
    if (!source->token) co_return fail("Not signed in to AI Velmora.");
    co_return *source->token;
}

Json price_list(double prompt, double completion) {
    return {{"data", Json::array({{{"id", "m"},
                                   {"pricing", {{"prompt_per_1m", prompt}, {"completion_per_1m", completion}}}}})}};
}

class CloudPriceLoading : public testing::BrainFixture {
protected:
    CloudPriceLoading() {
        brain = std::make_shared<Brain>(state, runtime, services(), client);
        CloudAccess access;
        access.base_url = [base = fake.url()] { return base; };
        access.access_token = [source = tokens] { return give_token(source); };
        brain->cloud_prices->set_access(std::move(access));
    }

    CloudPriceTable load(CloudPriceLimits limits = {}, std::shared_ptr<StopSignal> stop = nullptr) {
        return run_task(load_cloud_prices(brain, std::move(stop), limits));
    }

    static double prompt_of(const CloudPriceTable& table) {
        const auto it = table.find("m");
        return it == table.end() ? -1 : it->second.prompt_per_1m;
    }

    FakeProvider fake;
    std::shared_ptr<HttpClient> client = HttpClient::create().value();
    std::shared_ptr<TokenSource> tokens = std::make_shared<TokenSource>();
};

TEST_F(CloudPriceLoading, TwoLoadsWithinTheCachePeriodFetchOnce) {
    fake.always(FakeReply::json(200, price_list(0.15, 0.6)));
    const CloudPriceTable first = load();
    const CloudPriceTable second = load();
    EXPECT_EQ(fake.request_count(), 1u);
    EXPECT_DOUBLE_EQ(prompt_of(first), 0.15);
    EXPECT_DOUBLE_EQ(prompt_of(second), 0.15);
    EXPECT_DOUBLE_EQ(second.at("m").completion_per_1m, 0.6);

    const auto request = fake.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/v1/models");
    EXPECT_EQ(request.header("authorization").value_or(""), "Bearer tok-123");
}

TEST_F(CloudPriceLoading, LoadAfterTheCachePeriodFetchesAgain) {
    fake.reply(FakeReply::json(200, price_list(1, 1)));
    fake.reply(FakeReply::json(200, price_list(2, 2)));
    CloudPriceLimits limits;
    limits.fresh_for = 20ms;
    EXPECT_DOUBLE_EQ(prompt_of(load(limits)), 1);
    std::this_thread::sleep_for(30ms);
    EXPECT_DOUBLE_EQ(prompt_of(load(limits)), 2);
    EXPECT_EQ(fake.request_count(), 2u);
}

TEST_F(CloudPriceLoading, EmptyListIsCachedLikeAnyOther) {
    fake.always(FakeReply::json(200, Json{{"data", Json::array()}}));
    EXPECT_TRUE(load().empty());
    EXPECT_TRUE(load().empty());
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(CloudPriceLoading, FailedFetchGivesTheOlderTableAndTheNextLoadTriesAgain) {
    CloudPriceLimits stale_at_once;
    stale_at_once.fresh_for = 0ms;
    fake.reply(FakeReply::json(200, price_list(1, 1)));
    fake.reply(FakeReply::json(503, Json{{"error", "busy"}}));
    fake.reply(FakeReply::text(200, "<html>maintenance</html>"));
    fake.reply(FakeReply::json(401, Json::object()));
    fake.reply(FakeReply::json(200, price_list(2, 2)));

    EXPECT_DOUBLE_EQ(prompt_of(load(stale_at_once)), 1);
    for (int failing = 0; failing < 3; ++failing) EXPECT_DOUBLE_EQ(prompt_of(load(stale_at_once)), 1) << failing;
    EXPECT_DOUBLE_EQ(prompt_of(load(stale_at_once)), 2);
    EXPECT_EQ(fake.request_count(), 5u);
}

TEST_F(CloudPriceLoading, FailureBeforeAnySuccessGivesAnEmptyTable) {
    fake.reply(FakeReply::json(500, Json::object()));
    EXPECT_TRUE(load().empty());
    // Nothing was cached, so the next load asks again.
    fake.reply(FakeReply::json(200, price_list(1, 1)));
    EXPECT_DOUBLE_EQ(prompt_of(load()), 1);
    EXPECT_EQ(fake.request_count(), 2u);
}

TEST_F(CloudPriceLoading, UnreachableCloudGivesTheFallback) {
    CloudAccess access = brain->cloud_prices->access();
    access.base_url = [] { return "http://127.0.0.1:" + std::to_string(testing::unused_port()); };
    brain->cloud_prices->set_access(std::move(access));
    EXPECT_TRUE(load().empty());
}

TEST_F(CloudPriceLoading, WithoutATokenNothingIsSent) {
    tokens->token.reset();
    fake.always(FakeReply::json(200, price_list(1, 1)));
    EXPECT_TRUE(load().empty());
    EXPECT_EQ(tokens->calls.load(), 1);
    EXPECT_EQ(fake.request_count(), 0u);

    // Nor without a cloud link at all.
    brain->cloud_prices->set_access(CloudAccess{});
    EXPECT_TRUE(load().empty());
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(CloudPriceLoading, TokenThatCannotBeSentInAHeaderGivesTheFallback) {
    tokens->token = "tok\r\nx-injected: 1";
    fake.always(FakeReply::json(200, price_list(1, 1)));
    EXPECT_TRUE(load().empty());
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(CloudPriceLoading, HangingCloudEndsAtTheTimeLimit) {
    fake.reply(FakeReply::json(200, price_list(1, 1)));
    fake.always(FakeReply::hang_up());
    CloudPriceLimits limits;
    limits.fresh_for = 0ms;
    limits.fetch_limit = 100ms;
    EXPECT_DOUBLE_EQ(prompt_of(load(limits)), 1);
    EXPECT_DOUBLE_EQ(prompt_of(load(limits)), 1);
    EXPECT_EQ(fake.request_count(), 2u);
}

TEST_F(CloudPriceLoading, StopEndsAHangingFetchAtOnce) {
    fake.always(FakeReply::hang_up());
    auto stop = std::make_shared<StopSignal>(runtime.executor());
    CloudPriceLimits limits;
    limits.fetch_limit = 600s;  // only the stop can end it within the test's patience
    auto pending = asio::co_spawn(asio::make_strand(runtime.context()), load_cloud_prices(brain, stop, limits), asio::use_future);
    ASSERT_TRUE(fake.wait_for_requests(1));
    stop->fire();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(pending.get().empty());
}

TEST_F(CloudPriceLoading, WithoutTheCloudLinkTheLogSaysPricesAreZero) {
    auto unlinked = std::make_shared<Brain>(state, runtime, services(), client);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(run_task(load_cloud_prices(unlinked)).empty());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("cloud replies cost 0 and the budget cannot stop the run"), std::string::npos) << log;
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(CloudPriceLoading, StopFiredBeforehandSendsNothing) {
    fake.always(FakeReply::json(200, price_list(1, 1)));
    auto stop = std::make_shared<StopSignal>(runtime.executor());
    stop->fire();
    EXPECT_TRUE(load({}, stop).empty());
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_EQ(tokens->calls.load(), 0);
}

}  // namespace
}  // namespace velmora
