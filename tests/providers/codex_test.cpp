#include "providers/codex.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/call_model.hpp"
#include "providers/chatgpt_sign_in.hpp"
#include "shell/store/store.hpp"
#include "support/fake_provider.hpp"
#include "support/golden.hpp"
#include "support/recorded_waits.hpp"
#include "support/run_task.hpp"
#include "support/store_sign_ins.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeChunk;
using testing::FakeProvider;
using testing::FakeReply;
using testing::RecordedWaits;
using testing::run_task;

Json parse(const char* text) { return parse_json(text).value(); }

ProviderParams codex_params(std::string model = "gpt-5.1-codex", std::string effort = "medium") {
    ProviderParams p;
    p.provider = "openai";
    p.openaiAuth = "chatgpt";
    p.model = std::move(model);
    p.reasoningEffort = std::move(effort);
    return p;
}

const Json& hello() {
    static const Json m = parse(R"([{"role": "user", "text": "Hello"}])");
    return m;
}

const Json& two_tools() {
    static const Json t = parse(R"([{"name": "navigate", "description": "Go to a URL",
                                      "parameters": {"type": "object", "properties": {"url": {"type": "string"}}}},
                                     {"name": "read_page", "description": "Read the page"}])");
    return t;
}

// Every shape of the body, one row a case; the golden file holds the body of each row.
TEST(CodexBodies, MatrixMatchesTheGoldenBodies) {
    struct Case {
        const char* name;
        std::string model;
        std::string effort;
        Json messages;
        Json tools;
    };
    const std::vector<Case> cases = {
        {"empty model: gpt-5.1-codex", "", "medium", hello(), Json::array()},
        {"effort minimal kept", "m", "minimal", hello(), Json::array()},
        {"effort low kept", "m", "low", hello(), Json::array()},
        {"effort high kept", "m", "high", hello(), Json::array()},
        {"effort other: medium", "m", "extreme", hello(), Json::array()},
        {"tools: strict false, parameters null when absent", "m", "medium", hello(), two_tools()},
        {"assistant with empty text and two calls, null args as {}", "m", "medium",
         parse(R"([{"role": "user", "text": "Go"},
                   {"role": "assistant", "text": "",
                    "toolCalls": [{"id": "c1", "name": "navigate", "args": {"url": "https://example.com"}},
                                  {"id": "c2", "name": "read_page", "args": null}]}])"),
         Json::array()},
        {"user without text but with images; merged turns", "m", "medium",
         parse(R"([{"role": "user", "images": [{"mediaType": "image/png", "data": "AAAA"},
                                               {"mediaType": 5, "data": "BBBB"}]},
                   {"role": "system", "text": "gives nothing"}])"),
         Json::array()},
        {"second of three results with an image", "m", "medium",
         parse(R"([{"role": "tool", "results": [
                     {"id": "c1", "content": null}, {"id": "c2", "content": {"title": "Example"},
                      "image": {"mediaType": "image/jpeg", "data": "CCCC"}},
                     {"id": 3, "content": 42, "image": null}]}])"),
         Json::array()},
    };
    Json all = Json::object();
    for (const auto& c : cases) all[c.name] = codex_body(codex_params(c.model, c.effort), c.messages, c.tools, "Be brief.");
    EXPECT_TRUE(testing::matches_golden("tests/providers/golden/codex_bodies.json", dump_json(all, 2) + "\n"));
}

TEST(CodexBodies, NoToolsSendsNoneOfTheToolMembers) {
    const Json body = codex_body(codex_params(), hello(), Json::array(), "");
    for (const char* member : {"tools", "tool_choice", "parallel_tool_calls"}) EXPECT_FALSE(body.contains(member));
    const Json with = codex_body(codex_params(), hello(), two_tools(), "");
    EXPECT_EQ(with["tool_choice"], "auto");
    EXPECT_EQ(with["parallel_tool_calls"], true);
}

// ---- the stream ----

struct Streamed {
    SseStep step;  // the first halt, or next
    std::string text;
    std::string reasoning;
    Json calls;  // the finished calls as {id, name, args}
};

Streamed stream(const std::vector<const char*>& events) {
    CodexStreamState state;
    Streamed out;
    state.text_sink = [&](std::string_view piece) { out.text += "[" + std::string(piece) + "]"; };
    state.reasoning_sink = [&](std::string_view piece) { out.reasoning += std::string(piece); };
    for (const char* e : events) {
        SseStep step = codex_event(state, parse(e));
        if (step.stop) {
            out.step = std::move(step);
            break;
        }
    }
    EXPECT_EQ(out.text.empty(), state.text.empty());
    out.calls = tool_calls_json(codex_tool_call(state.calls));
    return out;
}

TEST(CodexStream, CallsAreMergedByItemIdAndTakeTheirCallId) {
    const Streamed got = stream({
        R"({"type": "response.output_item.added", "output_index": 0,
            "item": {"type": "function_call", "id": "fc_1", "call_id": "call_A", "name": "navigate", "arguments": ""}})",
        R"({"type": "response.function_call_arguments.delta", "item_id": "fc_1", "delta": "{\"url\""})",
        R"({"type": "response.function_call_arguments.delta", "item_id": "call_A", "delta": "lost"})",
        R"({"type": "response.function_call_arguments.delta", "item_id": "fc_1", "delta": ":\"https://a"})",
        R"({"type": "response.function_call_arguments.delta", "item_id": "fc_1", "delta": ".example\"}"})",
        R"({"type": "response.output_text.delta", "delta": "Opening"})",
        R"({"type": "response.output_text.delta", "delta": ""})",
        R"({"type": "response.reasoning_summary_text.delta", "delta": "think "})",
        R"({"type": "response.reasoning_text.delta", "delta": "more"})",
        R"({"type": "response.output_item.done", "output_index": 0,
            "item": {"type": "function_call", "id": "fc_1", "call_id": "call_A", "name": "navigate",
                     "arguments": "{\"url\":\"https://b.example\"}"}})",
        R"({"type": "response.output_item.done", "item": {"type": "message", "id": "m1"}})",
        R"({"type": "response.completed"})",
    });
    EXPECT_FALSE(got.step.stop);
    EXPECT_EQ(got.text, "[Opening]");
    EXPECT_EQ(got.reasoning, "think more");
    EXPECT_EQ(dump_json(got.calls), R"([{"id":"call_A","name":"navigate","args":{"url":"https://b.example"}}])");
}

TEST(CodexStream, ACallWithoutIdIsKeyedByItsOutputIndex) {
    const Streamed got = stream({
        R"({"type": "response.output_item.added", "output_index": 2,
            "item": {"type": "function_call", "call_id": "call_X", "name": "read_page"}})",
        R"({"type": "response.function_call_arguments.delta", "item_id": "other", "delta": "{\"bad\":1}"})",
        R"({"type": "response.function_call_arguments.delta", "delta": "{\"undefined\":1}"})",
        R"({"type": "response.output_item.done", "output_index": 2,
            "item": {"type": "function_call", "name": "read_page", "arguments": "{\"full\":true}"}})",
    });
    EXPECT_EQ(dump_json(got.calls), R"([{"id":"call_X","name":"read_page","args":{"full":true}}])");
}

TEST(CodexStream, UnnamedCallsAreDroppedAndCallsWithoutIdGetOne) {
    const Streamed got = stream({
        R"({"type": "response.output_item.added", "output_index": 0, "item": {"type": "function_call", "id": "a"}})",
        R"({"type": "response.output_item.done", "output_index": 1,
            "item": {"type": "function_call", "name": "list_tabs"}})",
        R"({"type": "response.output_item.added", "output_index": 2,
            "item": {"type": "function_call", "id": "b", "name": "wait", "arguments": "not json"}})",
    });
    ASSERT_EQ(got.calls.size(), 2u) << dump_json(got.calls);
    const std::string id = got.calls[0]["id"];
    ASSERT_EQ(id.size(), 13u);
    EXPECT_EQ(id.substr(0, 5), "call_");
    for (char c : id.substr(5)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << id;
    EXPECT_EQ(got.calls[0]["name"], "list_tabs");
    EXPECT_EQ(got.calls[0]["args"], Json::object());
    // "b" has no call id, so its item id stands in; its text was cut off: not to be run.
    EXPECT_EQ(got.calls[1]["id"], "b");
    EXPECT_EQ(got.calls[1]["argsError"], std::string(kCutOffArgumentsText));
}

TEST(CodexStream, ErrorAndFailureEventsEndTheStreamWithTheirTexts) {
    struct Case {
        const char* event;
        const char* message;
    };
    for (auto [event, message] : std::initializer_list<Case>{
             {R"({"type": "error", "error": {"message": "Rate limited"}, "message": "outer"})", "Codex: Rate limited"},
             {R"({"type": "error", "error": {"message": ""}, "message": "outer"})", "Codex: outer"},
             {R"({"type": "error"})", "Codex: stream error"},
             {R"({"type": "response.failed", "response": {"error": {"message": "quota"}}})", "Codex: quota"},
             {R"({"type": "response.failed", "response": {}})", "Codex: request failed"},
         }) {
        const Streamed got = stream({R"({"type": "response.output_text.delta", "delta": "x"})", event});
        EXPECT_TRUE(got.step.stop) << event;
        EXPECT_EQ(got.step.message, message) << event;
    }
}

// ---- whole calls against a fake ChatGPT backend ----

class CodexCall : public ::testing::Test {
protected:
    CodexCall() {
        timings.retry = waits.timing([](uint32_t) { return 1; });
        timings.idle_limit_ms = 300;
        timings.token_limit = 2s;
        ProviderEndpoints endpoints;
        endpoints.chatgpt_backend = fake.url();
        endpoints.chatgpt_sign_in = fake.url("/auth");
        ctx = std::make_unique<ProviderContext>(client, endpoints, timings, CloudTokenFn{},
                                                testing::store_sign_ins(rt.executor(), *store));
        sign_in("acct-1");
    }

    void sign_in(const char* account) {
        store->store_write_area("local", Json{{"chatgptAuth",
                                               {{"access", "tok-1"},
                                                {"refresh", "r1"},
                                                {"expires", static_cast<int64_t>(now_ms()) + 3600000},
                                                {"accountID", account}}}});
    }

    static Task<ProviderResult<ModelReply>> send(const ProviderContext* ctx, std::shared_ptr<StopSignal> stop,
                                                 std::shared_ptr<std::string> shown) {
        // Named first: a capturing lambda inside the awaited call trips the compiler.
        const DeltaSink sink = [shown](std::string_view p) { *shown += p; };
        co_return co_await codex_send(*ctx, codex_params(), hello(), two_tools(), "sys", sink, ignore_delta, *stop);
    }
    ProviderResult<ModelReply> call(std::shared_ptr<StopSignal> stop = nullptr) {
        if (!stop) stop = std::make_shared<StopSignal>(rt.executor());
        return run_task(rt, send(ctx.get(), stop, shown));
    }

    static FakeReply events(const std::vector<Json>& payloads, std::chrono::milliseconds gap = {}) {
        return FakeReply::sse_data(payloads, gap, false);
    }

    Runtime rt{4};
    std::shared_ptr<Store> store = std::make_shared<Store>(rt.executor(), StoreArea{}, StoreArea{});
    FakeProvider fake;
    std::shared_ptr<HttpClient> client = HttpClient::create().value();
    RecordedWaits waits;
    ProviderTimings timings;
    std::unique_ptr<ProviderContext> ctx;
    std::shared_ptr<std::string> shown = std::make_shared<std::string>();
};

TEST_F(CodexCall, HeadersInOrderWithOneSessionIdAcrossRetriesAndANewOneForTheNextCall) {
    fake.reply(FakeReply::json(503, {{"error", {{"message", "busy"}}}}));
    fake.reply(events({parse(R"({"type": "response.output_text.delta", "delta": "Hi"})")}));
    const auto first = call();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->text, "Hi");
    EXPECT_EQ(*shown, "Hi");
    EXPECT_EQ(dump_json(first->message), R"({"role":"assistant","text":"Hi","toolCalls":[]})");

    fake.reply(events({}));
    const auto second = call();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(dump_json(second->message), R"({"role":"assistant","text":"","toolCalls":[]})");

    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/backend-api/codex/responses");
    const std::vector<std::string> ours = {"content-type", "authorization", "openai-beta", "originator",
                                           "session_id",   "accept",        "chatgpt-account-id"};
    std::vector<std::string> names;  // the client adds its own (host, length) around them
    for (const auto& [name, value] : sent[0].headers)
        if (std::find(ours.begin(), ours.end(), name) != ours.end()) names.push_back(name);
    EXPECT_EQ(names, ours);
    EXPECT_EQ(sent[0].header("openai-beta"), "responses=experimental");
    EXPECT_EQ(sent[0].header("originator"), "codex_cli_rs");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(sent[0].header("chatgpt-account-id"), "acct-1");
    EXPECT_EQ(sent[0].header("accept"), "text/event-stream");
    const std::string session = sent[0].header("session_id").value_or("");
    ASSERT_EQ(session.size(), 36u);
    EXPECT_EQ(session[14], '4');
    EXPECT_NE(std::string("89ab").find(session[19]), std::string::npos) << session;
    EXPECT_EQ(sent[1].header("session_id"), session);
    EXPECT_NE(sent[2].header("session_id"), session);
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_EQ(sent[0].json()["instructions"], "sys");

    sign_in("");
    fake.reply(events({}));
    ASSERT_TRUE(call());
    EXPECT_FALSE(fake.requests().back().header("chatgpt-account-id"));
}

TEST_F(CodexCall, AStalledStreamFailsAndAStopGivesTheStopMarker) {
    FakeReply stalled;
    stalled.headers = {{"content-type", "text/event-stream"}};
    stalled.chunks = {{0ms, "data: {\"type\":\"response.output_text.delta\",\"delta\":\"Half\"}\n\n"},
                      {3000ms, "data: {\"type\":\"response.output_text.delta\",\"delta\":\" late\"}\n\n"}};
    fake.reply(stalled);
    const auto got = call();
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().stopped);
    EXPECT_NE(got.error().message.find("ChatGPT (Codex)"), std::string::npos) << got.error().message;
    EXPECT_EQ(*shown, "Half");

    fake.reply(stalled);
    auto stop = std::make_shared<StopSignal>(rt.executor());
    std::thread stopper([&] {
        fake.wait_for_requests(2);
        std::this_thread::sleep_for(100ms);
        stop->fire();
    });
    const auto stopped = call(stop);
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().stopped);
}

TEST_F(CodexCall, CallModelSendsTheOneCandidateThroughTheResponsesEndpoint) {
    fake.reply(events({parse(R"({"type": "response.output_item.done", "output_index": 0,
                                 "item": {"type": "function_call", "call_id": "c9", "name": "navigate",
                                          "arguments": "{\"url\":\"https://x.example\"}"}})")}));
    const Json settings = resolve_settings(Json{{"provider", "openai"}, {"openaiAuth", "chatgpt"}});
    const ModelRequest request{*ctx, settings, hello(), two_tools(), "sys", nullptr};
    const auto got = run_task(rt, call_model(request));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(dump_json(tool_calls_json(got->tool_calls)), R"([{"id":"c9","name":"navigate","args":{"url":"https://x.example"}}])");
    ASSERT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(fake.requests()[0].json()["model"], "gpt-5.1-codex");
}

// ---- the model list ----

TEST(CodexModels, EntriesNeedASlugAndAListedOrMissingVisibility) {
    struct Case {
        const char* model;
        const char* want;
    };
    for (auto [model, want] : std::initializer_list<Case>{
             {R"({"slug": "gpt-5.1-codex", "display_name": "GPT-5.1 Codex", "visibility": "list"})",
              R"({"id":"gpt-5.1-codex","label":"GPT-5.1 Codex"})"},
             {R"({"slug": "a", "display_name": 7})", R"({"id":"a","label":""})"},
             {R"({"slug": "b", "visibility": 1})", R"({"id":"b","label":""})"},
             {R"({"slug": "c", "visibility": "hide"})", "null"},
             {R"({"slug": ""})", "null"},
             {R"({"display_name": "x"})", "null"},
             {R"("gpt")", "null"},
         })
        EXPECT_EQ(dump_json(codex_model_entry(parse(model))), want) << model;
}

TEST_F(CodexCall, ModelListIsAskedWithItsHeadersAndFiltered) {
    fake.reply(FakeReply::json(200, parse(R"({"models": [{"slug": "one", "display_name": "One"},
                                                          {"slug": "two", "visibility": "hide"}]})")));
    const auto got = run_task(rt, codex_models(*ctx));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(dump_json(*got), R"([{"id":"one","label":"One"}])");
    const auto sent = fake.requests().back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/backend-api/codex/models?client_version=1.3.0");
    EXPECT_EQ(sent.header("accept"), "application/json");
    EXPECT_EQ(sent.header("chatgpt-account-id"), "acct-1");
    EXPECT_FALSE(sent.header("session_id"));

    fake.reply(FakeReply::json(200, parse(R"({"other": 1})")));
    EXPECT_EQ(dump_json(run_task(rt, codex_models(*ctx)).value()), "[]");
    fake.reply(FakeReply::text(200, "not json"));
    const auto bad = run_task(rt, codex_models(*ctx));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("Could not read the ChatGPT model list: ", 0), 0u) << bad.error();

    store->store_write_area("local", Json{{"chatgptAuth", nullptr}});
    EXPECT_EQ(run_task(rt, codex_models(*ctx)).error(), std::string(kNotSignedInToChatGptText));
}

}  // namespace
}  // namespace velmora
