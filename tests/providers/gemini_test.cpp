#include "providers/gemini.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/call_model.hpp"
#include "support/fake_provider.hpp"
#include "support/golden.hpp"
#include "support/recorded_waits.hpp"
#include "support/run_task.hpp"

namespace velmora {
namespace {

using testing::FakeProvider;
using testing::FakeReply;
using testing::RecordedWaits;
using testing::run_task;

Json parse(const char* text) { return parse_json(text).value(); }

ProviderParams gemini_params(std::string model, std::string effort = "medium") {
    ProviderParams p;
    p.provider = "gemini";
    p.model = std::move(model);
    p.maxTokens = 4096;
    p.temperature = 0.2;
    p.topP = 0.9;
    p.reasoningEffort = std::move(effort);
    p.geminiAuth = "apikey";
    p.apiKey = "g-key";
    return p;
}

const Json& hello() {
    static const Json m = parse(R"([{"role": "user", "text": "Hello"}])");
    return m;
}

const Json& one_tool() {
    static const Json t = parse(R"([{"name": "navigate", "description": "Go to a URL",
                                      "parameters": {"type": "object", "properties": {"url": {"type": "string"}},
                                                     "required": ["url"]}}])");
    return t;
}

// A conversation that carries a signature on every kind of part it can sit on.
const Json& signed_conversation() {
    static const Json c = parse(R"([
      {"role": "user", "text": "Open the page"},
      {"role": "assistant", "text": "Opening it.", "thoughtSignature": "sig-text",
       "toolCalls": [{"id": "fc_1", "name": "navigate", "args": {"url": "https://example.com"},
                      "thoughtSignature": "sig-call"},
                     {"id": "fc_2", "name": "read_page", "args": null}]},
      {"role": "tool", "results": [{"id": "fc_1", "name": "navigate", "content": "done"},
                                   {"id": "fc_2", "name": "read_page", "content": "Example"}]},
      {"role": "assistant", "text": "", "thoughtSignature": "sig-empty"}
    ])");
    return c;
}

// Every shape of the body, one row a case; the golden file holds the URL and body of each row.
TEST(GeminiBodies, MatrixMatchesTheGoldenBodies) {
    struct Case {
        const char* name;
        const char* model;
        const char* effort;
        Json messages;
        Json tools;
        const char* system;
        bool fallback;
    };
    const std::vector<Case> cases = {
        {"2.5 high: budget 24576 with sampling", "gemini-2.5-flash", "high", hello(), one_tool(), "Be brief.", false},
        {"2.5 medium: budget 8192", "gemini-2.5-flash", "medium", hello(), Json::array(), "", false},
        {"2.5 minimal: budget 512", "models/Gemini-2.5-Pro", "minimal", hello(), Json::array(), "", false},
        {"2.5 low: budget 2048", "gemini-2.5-flash-lite", "low", hello(), Json::array(), "", false},
        {"GEMINI-3 in capitals: level medium, no sampling", "GEMINI-3-PRO", "medium", hello(), Json::array(), "", false},
        {"GEMINI-3 in capitals: level minimal", "GEMINI-3-PRO", "minimal", hello(), Json::array(), "", false},
        {"gemini-3.5 with an unknown effort: level medium", "gemini-3.5-flash", "extreme", hello(), Json::array(), "",
         false},
        {"2.0 family: no thinking, sampling", "gemini-2.0-flash", "high", hello(), Json::array(), "", false},
        {"a space and a slash in the model id", "tuned/my model", "medium", hello(), Json::array(), "", false},
        {"user with empty text and two images", "gemini-2.0-flash", "medium",
         parse(R"([{"role": "user", "text": "", "images": [{"mediaType": "image/png", "data": "AAAA"},
                                                           {"mediaType": "image/jpeg", "data": "BBBB"}]}])"),
         Json::array(), "", false},
        {"user with empty text and no images", "gemini-2.0-flash", "medium", parse(R"([{"role": "user"}])"),
         Json::array(), "", false},
        {"merged user turns", "gemini-2.0-flash", "medium",
         parse(R"([{"role": "user", "text": "a"}, {"role": "user", "text": "b",
                    "images": [{"mediaType": "image/webp", "data": "CC"}]}])"),
         Json::array(), "", false},
        {"signatures on text, call and (thinking)", "gemini-3-pro", "high", signed_conversation(), Json::array(), "",
         false},
        {"fallback: no signature anywhere", "gemini-3-pro", "high", signed_conversation(), Json::array(), "", true},
        {"tool result with an image: two user entries", "gemini-2.0-flash", "medium",
         parse(R"([{"role": "tool", "results": [
                     {"id": "a", "name": "screenshot", "content": "taken",
                      "image": {"mediaType": "image/jpeg", "data": "DDDD"}}]}])"),
         Json::array(), "", false},
        {"tool result contents: object as compact JSON, missing as empty", "gemini-2.0-flash", "medium",
         parse(R"([{"role": "tool", "results": [{"id": "a", "name": "read_page", "content": {"title": "Example", "n": [1, 2]}},
                                                {"id": "b"}, {"name": "flag", "content": true}]}])"),
         Json::array(), "", false},
        {"tool-result message without results adds no entry", "gemini-2.0-flash", "medium",
         parse(R"([{"role": "user", "text": "go"}, {"role": "tool", "results": []}, {"role": "tool"}])"), Json::array(),
         "", false},
        {"schema reduction with a nullable type", "gemini-2.0-flash", "medium", hello(),
         parse(R"([{"name": "fill", "description": "Fill a field", "parameters": {
                      "type": "object", "additionalProperties": false, "required": [],
                      "properties": {
                        "text": {"type": "string", "minLength": 1, "default": "x"},
                        "note": {"type": ["string", "null"], "description": "optional"},
                        "tags": {"type": "array", "items": {"type": "string", "enum": ["a", "b"]}},
                        "odd": {"type": ["null"]},
                        "nested": {"type": "object", "properties": [1]}}}},
                   {"name": "bare"}, "not an object"])"),
         "", false},
    };
    auto client = HttpClient::create().value();
    const ProviderContext ctx(client, {.gemini_api = "http://127.0.0.1:9"});
    Json all = Json::object();
    for (const auto& c : cases) {
        const ProviderParams p = gemini_params(c.model, c.effort);
        const Json body = gemini_body(p, c.messages, c.tools, c.system, c.fallback);
        all[c.name] = {{"url", gemini_model_url(ctx, p.model, "generateContent")}, {"body", body}};
        if (c.fallback) {
            EXPECT_EQ(dump_json(body).find("thoughtSignature"), std::string::npos) << c.name;
        }
    }
    EXPECT_EQ(all["a space and a slash in the model id"]["url"],
              "http://127.0.0.1:9/v1beta/models/tuned%2Fmy%20model:generateContent");
    EXPECT_TRUE(testing::matches_golden("tests/providers/golden/gemini_bodies.json", dump_json(all, 2) + "\n"));
}

TEST(GeminiModels, Gemini3OrLaterByTheDigitAfterTheFamilyName) {
    struct Case {
        const char* model;
        bool want;
    };
    for (auto [model, want] : std::initializer_list<Case>{{"gemini-3-pro", true},
                                                         {"GEMINI-3.5-FLASH", true},
                                                         {"models/gemini-9-x", true},
                                                         {"gemini-2.5-flash", false},
                                                         {"gemini-10", false},
                                                         {"gemini3", false},
                                                         {"", false}})
        EXPECT_EQ(is_gemini3_or_later(model), want) << model;
}

// ---- reading replies ----

TEST(GeminiReplies, ThreeTextPartsWithTwoSignaturesKeepTheSecondPartsSignature) {
    GeminiReply reply;
    gemini_parse_parts(parse(R"([{"text": "One, "}, {"text": "two, ", "thoughtSignature": "s2"},
                                 {"text": "three.", "thoughtSignature": "s3"}])"),
                       reply);
    EXPECT_EQ(reply.text, "One, two, three.");
    EXPECT_EQ(reply.signature, "s2");
    EXPECT_EQ(dump_json(gemini_parse(std::move(reply)).message),
              R"({"role":"assistant","text":"One, two, three.","toolCalls":[],"thoughtSignature":"s2"})");
}

TEST(GeminiReplies, AThoughtPartReachesOnlyTheThinkingSink) {
    GeminiReply reply;
    std::string answer, thinking;
    const DeltaSink to_answer = [&](std::string_view p) { answer += p; };
    const DeltaSink to_thinking = [&](std::string_view p) { thinking += p; };
    gemini_parse_parts(parse(R"([{"text": "Let me think", "thought": true}, {"text": "Answer", "thought": false},
                                 {"text": "!"}, 7, {"inlineData": {}}])"),
                       reply, to_answer, to_thinking);
    EXPECT_EQ(thinking, "Let me think");
    EXPECT_EQ(answer, "Answer!");
    EXPECT_EQ(reply.text, "Answer!");
    EXPECT_FALSE(reply.signature);
}

TEST(GeminiReplies, ACallWithoutArgsGetsAnEmptyObjectAndAnFcId) {
    GeminiReply reply;
    gemini_parse_parts(parse(R"([{"functionCall": {"name": "list_tabs"}},
                                 {"functionCall": {"name": "click", "args": {"ref": 3}}, "thoughtSignature": "sc"},
                                 {"functionCall": {"args": {}}, "thoughtSignature": 5}])"),
                       reply);
    ASSERT_EQ(reply.calls.size(), 3u);
    const ToolCall& bare = reply.calls[0];
    EXPECT_EQ(bare.name, "list_tabs");
    EXPECT_EQ(bare.args, Json::object());
    ASSERT_EQ(bare.id.size(), 11u);
    EXPECT_EQ(bare.id.substr(0, 3), "fc_");
    for (char c : bare.id.substr(3)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << bare.id;
    EXPECT_NE(reply.calls[1].id, bare.id);
    EXPECT_EQ(reply.calls[1].thought_signature, "sc");
    EXPECT_EQ(reply.calls[2].name, "");
    EXPECT_FALSE(reply.calls[2].thought_signature);

    const ModelReply out = gemini_parse(reply);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(dump_json(out.message["toolCalls"][1]),
              R"({"id":")" + reply.calls[1].id + R"(","name":"click","args":{"ref":3},"thoughtSignature":"sc"})");
    EXPECT_FALSE(out.message["toolCalls"][0].contains("thoughtSignature"));
    EXPECT_FALSE(out.message.contains("thoughtSignature"));
    EXPECT_FALSE(out.usage);
}

TEST(GeminiReplies, RefusedRepliesNameTheReasonAndEmptyOnesStayEmpty) {
    struct Case {
        const char* body;
        const char* want;  // "" for no refusal
    };
    for (auto [body, want] : std::initializer_list<Case>{
             {R"({"promptFeedback": {"blockReason": "SAFETY"}})",
              "Google Gemini blocked this request (SAFETY) and sent no answer. Reword it and try again."},
             {R"({"candidates": [], "promptFeedback": {"blockReason": "PROHIBITED_CONTENT"}})",
              "Google Gemini blocked this request (PROHIBITED_CONTENT) and sent no answer. Reword it and try again."},
             {R"({"candidates": [{"finishReason": "SAFETY"}]})",
              "Google Gemini ended its reply without an answer (SAFETY). Try again, or reword the request."},
             {R"({"candidates": [{"content": {"parts": []}, "finishReason": "RECITATION"}]})",
              "Google Gemini ended its reply without an answer (RECITATION). Try again, or reword the request."},
             {R"({"candidates": [{"content": {"parts": [{"text": ""}]}, "finishReason": "SAFETY"}]})", ""},
             {R"({"candidates": [{"content": {}, "finishReason": "STOP"}]})", ""},
             {R"({"candidates": [{"content": {}}]})", ""},
             {R"({})", ""},
             {R"({"promptFeedback": {}})", ""},
         }) {
        const auto refusal = gemini_refusal(parse(body));
        EXPECT_EQ(refusal.value_or(""), want) << body;
    }
}

TEST(GeminiReplies, StreamEventsShareOneReplyAndEndOnAnError) {
    GeminiStreamState state;
    std::string answer;
    state.text_sink = [&](std::string_view p) { answer += p; };
    for (const char* payload : {R"({"candidates": [{"content": {"parts": [{"text": "Hel", "thoughtSignature": "s1"}]}}]})",
                                R"({"candidates": [{"content": {"parts": [{"text": "lo", "thoughtSignature": "s2"}]}}]})",
                                R"({"candidates": [{"finishReason": "STOP"}], "usageMetadata": {}})",
                                R"({"candidates": "odd"})"})
        EXPECT_FALSE(gemini_stream_event(state, parse(payload)).stop) << payload;
    EXPECT_EQ(answer, "Hello");
    EXPECT_EQ(state.reply.signature, "s1");
    EXPECT_FALSE(gemini_stream_refusal(state));

    const SseStep error = gemini_stream_event(state, parse(R"({"error": {"code": 500, "message": "Internal error"}})"));
    EXPECT_TRUE(error.stop);
    EXPECT_EQ(error.message, "Google Gemini reported an error in the middle of its answer: Internal error.");

    GeminiStreamState capped;
    capped.limits.answer_bytes = 4;
    EXPECT_FALSE(gemini_stream_event(capped, parse(R"({"candidates": [{"content": {"parts": [{"text": "abcd"}]}}]})")).stop);
    const SseStep past = gemini_stream_event(capped, parse(R"({"candidates": [{"content": {"parts": [{"text": "e"}]}}]})"));
    EXPECT_TRUE(past.stop);
    EXPECT_EQ(capped.reply.text, "abcd");

    GeminiStreamState blocked;
    gemini_stream_event(blocked, parse(R"({"promptFeedback": {"blockReason": "OTHER"}})"));
    EXPECT_EQ(gemini_stream_refusal(blocked),
              "Google Gemini blocked this request (OTHER) and sent no answer. Reword it and try again.");
}

// ---- calls against a fake Gemini on 127.0.0.1 ----

Json gemini_reply(Json parts, const char* finish = "STOP") {
    return {{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", std::move(parts)}}},
                                         {"finishReason", finish}}})}};
}

struct Outcome {
    bool ok = false;
    ModelReply reply;
    std::string failure;
    std::string answer;
    std::string thinking;
};

Task<Outcome> run_call(const ProviderContext* ctx, Json settings, Json messages) {
    ModelRequest request{*ctx, std::move(settings), std::move(messages), Json::array(), "Be brief.", nullptr};
    auto r = co_await call_model(request);
    Outcome out;
    out.ok = r.has_value();
    if (r) out.reply = std::move(*r);
    else out.failure = failure_text(r.error());
    co_return out;
}

Task<Outcome> run_stream(const ProviderContext* ctx, Json settings, Json messages) {
    Outcome out;
    StopSignal never(co_await asio::this_coro::executor);
    StreamRequest request{*ctx, std::move(settings), std::move(messages), Json::array(), "Be brief.", never,
                          [&out](std::string_view p) { out.answer += p; },
                          [&out](std::string_view p) { out.thinking += p; }};
    auto r = co_await stream_model(request);
    out.ok = r.has_value();
    if (r) out.reply = std::move(*r);
    else out.failure = failure_text(r.error());
    co_return out;
}

class GeminiCalls : public ::testing::Test {
protected:
    GeminiCalls() {
        ProviderEndpoints endpoints;
        endpoints.gemini_api = fake.url();
        ProviderTimings timings;
        timings.retry = waits.timing();
        ctx = std::make_unique<ProviderContext>(client, endpoints, timings);
    }

    static Json settings() { return resolve_settings({{"provider", "gemini"}, {"keys", {{"gemini", " g-key "}}}}); }

    Outcome call(Json messages = hello()) { return run_task(rt, run_call(ctx.get(), settings(), std::move(messages))); }
    Outcome stream(Json messages = hello()) {
        return run_task(rt, run_stream(ctx.get(), settings(), std::move(messages)));
    }

    Runtime rt{2};
    FakeProvider fake;
    std::shared_ptr<HttpClient> client = HttpClient::create().value();
    RecordedWaits waits;
    std::unique_ptr<ProviderContext> ctx;
};

constexpr const char* kBusy503 =
    "503 Service Unavailable — The model is overloaded. — the provider had a temporary error. Try again shortly.";

TEST_F(GeminiCalls, ServiceUnavailableFromTheFirstCandidateGivesWayToTheNextWithTheFallbackFields) {
    const Json busy{{"error", {{"code", 503}, {"message", "The model is overloaded."}, {"status", "UNAVAILABLE"}}}};
    for (int i = 0; i < 4; ++i) fake.reply(FakeReply::json(503, busy));
    fake.reply(FakeReply::json(200, gemini_reply(parse(R"([{"text": "From the fallback"}])"))));
    const Outcome got = call(signed_conversation());
    ASSERT_TRUE(got.ok) << got.failure;
    EXPECT_EQ(got.reply.text, "From the fallback");
    EXPECT_EQ(got.reply.fallback_model, "gemini-3.1-flash-lite");
    EXPECT_EQ(got.reply.requested_model, "gemini-3.5-flash");
    EXPECT_EQ(got.reply.fallback_error, kBusy503);

    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].target, "/v1beta/models/gemini-3.5-flash:generateContent");
    EXPECT_EQ(sent[4].target, "/v1beta/models/gemini-3.1-flash-lite:generateContent");
    EXPECT_EQ(sent[4].header("x-goog-api-key"), "g-key");
    EXPECT_EQ(sent[4].header("content-type"), "application/json");
    EXPECT_FALSE(sent[4].header("authorization"));
    // The first model's signatures went to it, and none to the model that stood in.
    EXPECT_NE(sent[0].body.find("thoughtSignature"), std::string::npos);
    EXPECT_EQ(sent[4].body.find("thoughtSignature"), std::string::npos);
    EXPECT_EQ(sent[4].json()["systemInstruction"], parse(R"({"parts": [{"text": "Be brief."}]})"));
}

TEST_F(GeminiCalls, AStreamedCallFallsBackBeforeAnyTextAndStreamsThoughtsApart) {
    fake.reply(FakeReply::json(503, {{"error", {{"message", "The model is overloaded."}}}}));
    for (int i = 0; i < 3; ++i) fake.reply(FakeReply::json(503, {{"error", {{"message", "The model is overloaded."}}}}));
    fake.reply(FakeReply::sse_data({gemini_reply(parse(R"([{"text": "Weighing it", "thought": true}])")),
                                    gemini_reply(parse(R"([{"text": "Hel", "thoughtSignature": "sig"}])")),
                                    gemini_reply(parse(R"([{"text": "lo"}])"))},
                                   {}, false));
    const Outcome got = stream();
    ASSERT_TRUE(got.ok) << got.failure;
    EXPECT_EQ(got.answer, "Hello");
    EXPECT_EQ(got.thinking, "Weighing it");
    EXPECT_EQ(got.reply.fallback_model, "gemini-3.1-flash-lite");
    EXPECT_EQ(dump_json(got.reply.message),
              R"({"role":"assistant","text":"Hello","toolCalls":[],"thoughtSignature":"sig"})");
    EXPECT_EQ(fake.requests().at(4).target, "/v1beta/models/gemini-3.1-flash-lite:streamGenerateContent?alt=sse");
}

TEST_F(GeminiCalls, ABlockedReplyFailsWithTheSentenceStreamedOrNot) {
    const char* want = "Google Gemini blocked this request (SAFETY) and sent no answer. Reword it and try again.";
    fake.reply(FakeReply::json(200, parse(R"({"promptFeedback": {"blockReason": "SAFETY"}})")));
    const Outcome plain = call();
    EXPECT_FALSE(plain.ok);
    EXPECT_EQ(plain.failure, want);

    fake.reply(FakeReply::sse_data({parse(R"({"promptFeedback": {"blockReason": "SAFETY"}})")}, {}, false));
    const Outcome streamed = stream();
    EXPECT_FALSE(streamed.ok);
    EXPECT_EQ(streamed.failure, want);

    fake.reply(FakeReply::json(200, parse(R"({"candidates": [{"finishReason": "PROHIBITED_CONTENT"}]})")));
    EXPECT_EQ(call().failure,
              "Google Gemini ended its reply without an answer (PROHIBITED_CONTENT). Try again, or reword the request.");
    // A refusal is not a reason to ask another model: one request each.
    EXPECT_EQ(fake.request_count(), 3u);
}

}  // namespace
}  // namespace velmora
