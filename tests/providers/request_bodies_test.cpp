#include <limits>

#include <gtest/gtest.h>

#include "providers/anthropic.hpp"
#include "providers/openai_compat.hpp"
#include "support/golden.hpp"
#include "support/run_task.hpp"

namespace velmora {
namespace {

using testing::run_task;

Json parse(const char* text) { return parse_json(text).value(); }

// A conversation that touches every converter path: merged user turns with images, an
// assistant tool call with thinking, tool results with and without a screenshot.
const Json& conversation() {
    static const Json c = parse(R"([
      {"role": "user", "text": "Open the page", "images": [{"mediaType": "image/png", "data": "AAAA"}]},
      {"role": "user", "text": ""},
      {"role": "user", "text": "and read it"},
      {"role": "assistant", "text": "", "thinking": [{"type": "thinking", "thinking": "plan", "signature": "s1"},
                                                     {"type": "redacted_thinking", "data": "zz"}],
       "toolCalls": [{"id": "c1", "name": "navigate", "args": {"url": "https://example.com"}},
                     {"id": "c2", "name": "read_page", "args": null}]},
      {"role": "tool", "results": [{"id": "c1", "name": "navigate", "content": "done"},
                                   {"id": "c2", "name": "read_page", "content": {"title": "Example"},
                                    "image": {"mediaType": "image/jpeg", "data": "BBBB"}}]},
      {"role": "assistant", "text": "It says Example."},
      {"role": "system", "text": "ignored"}
    ])");
    return c;
}

const Json& tools() {
    static const Json t = parse(R"([
      {"name": "navigate", "description": "Go to a URL", "parameters": {"type": "object"}},
      {"name": "read_page", "description": "Read the page", "parameters": {"type": "object"}},
      {"name": "search_memory", "description": "Search saved notes"}
    ])");
    return t;
}

ProviderParams params_for(std::string provider, std::string model) {
    ProviderParams p;
    p.provider = std::move(provider);
    p.model = std::move(model);
    p.isCloud = p.provider == "cloud";
    p.maxTokens = 4096;
    p.temperature = 0.2;
    p.topP = 0.9;
    p.reasoningEffort = "minimal";
    p.openaiAuth = "apikey";
    p.geminiAuth = "apikey";
    return p;
}

TEST(RequestBodies, ProviderAndModelMatrixMatchesTheGoldenBodies) {
    struct Case {
        const char* name;
        const char* provider;
        const char* model;
    };
    Json all = Json::object();
    for (auto [name, provider, model] : std::initializer_list<Case>{
             {"cloud avmo-large", "cloud", "avmo-large"},
             {"local bonsai", "local", "bonsai-8b"},
             {"custom router model", "custom", "anthropic/claude-x"},
             {"openai o3-mini (reasoning)", "openai", "o3-mini"},
             {"openai GPT-5.4-mini (reasoning)", "openai", "GPT-5.4-mini"},
             {"openai gpt-5-chat-latest", "openai", "gpt-5-chat-latest"},
             {"openai gpt-4.1", "openai", "gpt-4.1"},
         })
        all[name] = openai_compat_body(params_for(provider, model), conversation(), tools(), "Be brief.");
    for (auto [name, model] : std::initializer_list<std::pair<const char*, const char*>>{
             {"claude opus-4-8 (adaptive, no sampling)", "claude-opus-4-8"},
             {"claude sonnet-4-6 (adaptive with sampling)", "claude-sonnet-4-6"},
             {"claude haiku-4-5", "claude-haiku-4-5"},
         })
        all[name] = anthropic_body(params_for("claude", model), conversation(), tools(), "Be brief.");
    EXPECT_TRUE(testing::matches_golden("tests/providers/golden/request_bodies.json", dump_json(all, 2) + "\n"));
}

TEST(RequestBodies, LimitAndSamplingMembersByProviderKey) {
    struct Case {
        const char* provider;
        const char* model;
        uint32_t max_tokens;
        const char* effort;
        const char* want;  // the members after "messages", as compact JSON
    };
    for (auto [provider, model, max_tokens, effort, want] : std::initializer_list<Case>{
             {"local", "m", 4096, "medium", R"({"max_tokens":1024,"temperature":0.2,"top_p":0.9})"},
             {"local", "m", 512, "medium", R"({"max_tokens":512,"temperature":0.2,"top_p":0.9})"},
             {"custom", "m", 4096, "medium", R"({"max_tokens":4096,"temperature":0.2,"top_p":0.9})"},
             {"cloud", "avmo-large", 4096, "high", R"({"max_tokens":4096})"},
             {"openai", "o3-mini", 4096, "minimal", R"({"max_completion_tokens":4096,"reasoning_effort":"none"})"},
             {"openai", "o1", 100, "odd", R"({"max_completion_tokens":100,"reasoning_effort":"medium"})"},
             {"openai", "gpt-4.1", 4096, "high", R"({"max_completion_tokens":4096,"temperature":0.2,"top_p":0.9})"},
             {"openai", "o", 10, "high", R"({"max_completion_tokens":10,"temperature":0.2,"top_p":0.9})"},
         }) {
        ProviderParams p = params_for(provider, model);
        p.maxTokens = max_tokens;
        p.reasoningEffort = effort;
        Json body = openai_compat_body(p, Json::array(), Json::array(), "");
        body.erase("model");
        body.erase("messages");
        EXPECT_EQ(dump_json(body), want) << provider << " " << model;
    }
}

TEST(RequestBodies, LocalEngineIsOfferedOnlyItsOwnTools) {
    ProviderParams p = params_for("local", "m");
    const Json outside = parse(R"([{"name": "search_memory"}, {"name": "remember_page"}])");
    EXPECT_FALSE(openai_compat_body(p, Json::array(), outside, "").contains("tools"));
    EXPECT_FALSE(openai_compat_body(p, Json::array(), outside, "").contains("tool_choice"));
    const Json with_click = parse(R"([{"name": "search_memory"}, {"name": "click", "description": "d"}])");
    const Json body = openai_compat_body(p, Json::array(), with_click, "");
    EXPECT_EQ(dump_json(body["tools"]),
              R"([{"type":"function","function":{"name":"click","description":"d","parameters":null}}])");
    EXPECT_EQ(body["tool_choice"], "auto");
}

TEST(RequestBodies, NonFiniteSamplingValuesAreWrittenAsNull) {
    ProviderParams p = params_for("custom", "m");
    p.temperature = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(openai_compat_body(p, Json::array(), Json::array(), "")["temperature"].is_null());
    ProviderParams a = params_for("claude", "claude-haiku-4-5");
    a.topP = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(anthropic_body(a, Json::array(), Json::array(), "")["top_p"].is_null());
}

TEST(RequestBodies, AnthropicThinkingAndEffortFollowTheModelFamily) {
    struct Case {
        const char* model;
        const char* effort;
        bool show;
        const char* want;  // the members after "messages"
    };
    for (auto [model, effort, show, want] : std::initializer_list<Case>{
             {"claude-opus-4-8", "minimal", true,
              R"({"thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"low"}})"},
             {"Claude-Sonnet-4-6", "low", false,
              R"({"temperature":0.2,"top_p":0.9,"thinking":{"type":"adaptive","display":"omitted"},"output_config":{"effort":"low"}})"},
             {"claude-opus-4-6", "high", true,
              R"({"temperature":0.2,"top_p":0.9,"thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"high"}})"},
             {"fable-1", "medium", true,
              R"({"thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"medium"}})"},
             {"claude-haiku-4-5", "high", true, R"({"temperature":0.2,"top_p":0.9})"},
         }) {
        ProviderParams p = params_for("claude", model);
        p.reasoningEffort = effort;
        p.showThinking = show;
        Json body = anthropic_body(p, Json::array(), Json::array(), "");
        EXPECT_EQ(body["max_tokens"], 4096);
        body.erase("model");
        body.erase("max_tokens");
        body.erase("messages");
        EXPECT_EQ(dump_json(body), want) << model;
    }
}

TEST(RequestBodies, AnthropicMessageShapes) {
    struct Case {
        const char* message;
        const char* want;
    };
    for (auto [message, want] : std::initializer_list<Case>{
             {R"({"role":"user","text":"","images":[{"mediaType":"image/png","data":"A"}]})",
              R"([{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"A"}}]}])"},
             {R"({"role":"user"})", R"([{"role":"user","content":[{"type":"text","text":""}]}])"},
             {R"({"role":"assistant","text":""})",
              R"x([{"role":"assistant","content":[{"type":"text","text":"(thinking)"}]}])x"},
             {R"({"role":"tool","results":[]})", R"([{"role":"user","content":[]}])"},
             {R"({"role":"tool","results":[{"id":"x","content":true}]})",
              R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"true"}]}])"},
             {R"({"results":[{"content":null,"image":{"mediaType":"image/png","data":"I"}}]})",
              R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":null,"content":[{"type":"text","text":""},)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"I"}}]}]}])"},
         })
        EXPECT_EQ(dump_json(anthropic_messages(Json::array({parse(message)}))), want) << message;
}

TEST(RequestBodies, OpenAiMessageShapes) {
    struct Case {
        const char* message;
        const char* want;
    };
    for (auto [message, want] : std::initializer_list<Case>{
             {R"({"role":"assistant","text":"","toolCalls":[{"id":"a","name":"n","args":null}]})",
              R"([{"role":"assistant","content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"n","arguments":"{}"}}]}])"},
             {R"({"role":"assistant","text":"hi","toolCalls":[]})", R"([{"role":"assistant","content":"hi"}])"},
             {R"({"role":"tool","results":[]})", R"([])"},
             {R"({"role":"tool","results":[{"id":"a","content":1.5},{"id":"b","content":[1]}]})",
              R"([{"role":"tool","tool_call_id":"a","content":"1.5"},{"role":"tool","tool_call_id":"b","content":"[1]"}])"},
             {R"({"role":"other","text":"x"})", R"([])"},
         }) {
        const Json body = openai_compat_body(params_for("custom", "m"), Json::array({parse(message)}), Json::array(), "");
        EXPECT_EQ(dump_json(body["messages"]), want) << message;
    }
}

TEST(MergeUserTurns, RunsOfUserMessagesBecomeOne) {
    const Json merged = merge_user_turns(parse(R"([
      {"role":"user","text":"a","images":[1],"extra":true},
      {"role":"user","text":"","images":[2]},
      {"role":"user","text":"b","other":"dropped"},
      {"role":"assistant","text":"x"},
      {"role":"user","text":"c"}
    ])"));
    EXPECT_EQ(dump_json(merged),
              R"([{"role":"user","text":"a\n\nb","images":[1,2],"extra":true},{"role":"assistant","text":"x"},)"
              R"({"role":"user","text":"c"}])");
}

Task<Result<HttpHeaders>> headers_of(const ProviderContext* ctx, ProviderParams p) {
    co_return co_await openai_compat_headers(*ctx, p);
}

Task<Result<std::string>> fixed_token() { co_return std::string("tok-1"); }
Task<Result<std::string>> no_session() { co_return fail("Not signed in to AI Velmora."); }

std::string dump_headers(const HttpHeaders& headers) {
    std::string out;
    for (const auto& h : headers) out += h.name + ": " + h.value + "\n";
    return out;
}

TEST(OpenAiHeaders, KeyCloudTokenAndOpenRouterAttribution) {
    Runtime rt(1);
    auto client = HttpClient::create().value();
    ProviderContext plain(client);
    ProviderContext signed_in(client, {}, {}, [] { return fixed_token(); });
    ProviderContext signed_out(client, {}, {}, [] { return no_session(); });

    ProviderParams custom = params_for("custom", "m");
    custom.apiKey = "k1";
    custom.baseUrl = "https://OpenRouter.AI/api/v1";
    EXPECT_EQ(dump_headers(run_task(rt, headers_of(&plain, custom)).value()),
              "content-type: application/json\nauthorization: Bearer k1\nHTTP-Referer: https://aivelmora.com\n"
              "X-OpenRouter-Title: AI Velmora\n");

    ProviderParams keyless = params_for("local", "m");
    keyless.baseUrl = "http://127.0.0.1:8080/v1";
    EXPECT_EQ(dump_headers(run_task(rt, headers_of(&plain, keyless)).value()), "content-type: application/json\n");

    ProviderParams cloud = params_for("cloud", "avmo-large");
    cloud.apiKey = "ignored";
    cloud.baseUrl = "https://openrouter.ai.example/v1";
    EXPECT_EQ(dump_headers(run_task(rt, headers_of(&signed_in, cloud)).value()),
              "content-type: application/json\nauthorization: Bearer tok-1\n");
    EXPECT_EQ(run_task(rt, headers_of(&signed_out, cloud)).error(), "Not signed in to AI Velmora.");
    EXPECT_EQ(run_task(rt, headers_of(&plain, cloud)).error(),
              "Not signed in to AI Velmora. Open the model menu and sign in to use the cloud models.");
}

TEST(ChatCompletionsUrl, BaseUrlForOwnEndpointsFixedUrlOtherwise) {
    auto client = HttpClient::create().value();
    ProviderContext ctx(client, {.openai_chat_completions = "http://127.0.0.1:9/v1/chat/completions"});
    ProviderParams p = params_for("custom", "m");
    p.baseUrl = "http://h/v1/";
    EXPECT_EQ(chat_completions_url(ctx, p), "http://h/v1//chat/completions");
    p.provider = "openai";
    EXPECT_EQ(chat_completions_url(ctx, p), "http://127.0.0.1:9/v1/chat/completions");
    EXPECT_EQ(ProviderEndpoints{}.openai_chat_completions, "https://api.openai.com/v1/chat/completions");
}

TEST(AnthropicHeaders, OAuthTokensGoAsBearerWithTheBetaHeader) {
    ProviderParams p = params_for("claude", "m");
    p.apiKey = "SK-ANT-OAT01-abc";
    EXPECT_EQ(dump_headers(anthropic_headers(p)),
              "content-type: application/json\nanthropic-version: 2023-06-01\n"
              "anthropic-dangerous-direct-browser-access: true\nauthorization: Bearer SK-ANT-OAT01-abc\n"
              "anthropic-beta: oauth-2025-04-20\n");
    p.apiKey = "";
    EXPECT_EQ(anthropic_headers(p).back().name, "x-api-key");
    EXPECT_EQ(anthropic_headers(p).back().value, "");
    p.apiKey = "sk-ant-api03-x";
    EXPECT_EQ(anthropic_headers(p).back().name, "x-api-key");
}

TEST(ReplyParsing, ChatCompletionsReplies) {
    const ModelReply full = openai_compat_parse(parse(R"({
      "model": "gpt-x", "usage": {"prompt_tokens": 5, "completion_tokens": 2},
      "choices": [{"message": {"content": "Hi", "tool_calls": [
        {"id": "a", "function": {"name": "click", "arguments": "{\"ref\":3}"}},
        {"id": 7, "function": {"name": "fill", "arguments": {"text": "x"}}},
        {"function": {"name": "navigate", "arguments": "not json"}},
        {"function": {"arguments": null}}
      ]}}]})"));
    EXPECT_EQ(full.text, "Hi");
    EXPECT_EQ(full.model, "gpt-x");
    EXPECT_EQ(full.usage, parse(R"({"prompt_tokens": 5, "completion_tokens": 2})"));
    ASSERT_EQ(full.tool_calls.size(), 4u);
    EXPECT_EQ(full.tool_calls[0].args, parse(R"({"ref":3})"));
    EXPECT_EQ(full.tool_calls[1].id, "");
    EXPECT_EQ(full.tool_calls[1].args, parse(R"({"text":"x"})"));
    EXPECT_EQ(full.tool_calls[2].args, Json::object());
    EXPECT_TRUE(full.tool_calls[2].args_error);  // never run with {}
    EXPECT_FALSE(full.tool_calls[3].args_error);
    EXPECT_EQ(dump_json(full.message["toolCalls"][0]), R"({"id":"a","name":"click","args":{"ref":3}})");

    const ModelReply empty = openai_compat_parse(parse(R"({"choices": [], "usage": 0, "model": ""})"));
    EXPECT_EQ(empty.text, "");
    EXPECT_TRUE(empty.tool_calls.empty());
    EXPECT_FALSE(empty.usage);
    EXPECT_FALSE(empty.model);
    EXPECT_EQ(dump_json(empty.message), R"({"role":"assistant","text":"","toolCalls":[]})");
}

TEST(ReplyParsing, AnthropicRepliesKeepThinkingInBlockOrder) {
    const ModelReply reply = anthropic_parse(parse(R"({"content": [
      {"type": "thinking", "thinking": "hmm", "signature": "sig"},
      {"type": "text", "text": "A"},
      {"type": "tool_use", "id": "t1", "name": "click", "input": {"ref": 1}},
      {"type": "text", "text": "B"},
      {"type": "tool_use", "id": "t2", "name": "read_page"},
      {"type": "server_tool_use"}
    ], "usage": {"input_tokens": 3}})"));
    EXPECT_EQ(reply.text, "AB");
    ASSERT_EQ(reply.tool_calls.size(), 2u);
    EXPECT_EQ(reply.tool_calls[1].args, Json::object());
    EXPECT_FALSE(reply.usage);
    EXPECT_EQ(dump_json(reply.message),
              R"({"role":"assistant","text":"AB","toolCalls":[{"id":"t1","name":"click","args":{"ref":1}},)"
              R"({"id":"t2","name":"read_page","args":{}}],"thinking":[{"type":"thinking","thinking":"hmm","signature":"sig"}]})");
    EXPECT_EQ(dump_json(anthropic_parse(parse("{}")).message), R"({"role":"assistant","text":"","toolCalls":[]})");
}

}  // namespace
}  // namespace velmora
