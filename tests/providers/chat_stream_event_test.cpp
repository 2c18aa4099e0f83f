// A chat-completions event read for what the stream handler uses: the kept members exactly as a
// full parse gives them, and every text a full parse refuses refused too.
#include "providers/chat_stream_event.hpp"

#include <string>

#include <gtest/gtest.h>

#include "providers/sse.hpp"

namespace velmora {
namespace {

TEST(ChatStreamEvent, KeepsWhatTheHandlerReadsAndNothingElse) {
    struct Case { const char* name; std::string text; const char* want; };
    for (const auto& [name, text, want] : std::initializer_list<Case>{
             {"a content chunk",
              R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-x","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})",
              R"({"model":"gpt-x","choices":[{"delta":{"content":"Hi"}}]})"},
             {"tool call parts and later choices",
              R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":"{\"a\""}}]}},{"delta":{"content":"no"}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":"{\"a\""}}]}}]})"},
             {"usage and an error", R"( {"usage":{"prompt_tokens":3,"total":1.50},"error":{"message":"x"},"choices":[]} )",
              R"({"usage":{"prompt_tokens":3,"total":1.5},"error":{"message":"x"},"choices":[]})"},
             {"a repeated member: the last one", R"({"model":"a","model":"b"})", R"({"model":"b"})"},
             {"an escaped member name", R"({"mod\u0065l":"m","choices":[{"d\u0065lta":{"content":"é"}}]})",
              R"({"model":"m","choices":[{"delta":{"content":"é"}}]})"},
             {"a first choice that is no object", R"({"choices":[7,{"delta":{}}]})", R"({"choices":[7]})"},
             {"choices that are no list", R"({"choices":{"delta":1}})", R"({"choices":{"delta":1}})"},
             {"escapes and numbers in skipped parts", R"({"x":["a\"\\\/\b\f\n\r\t\u00e9",-0.5e+3,0,1E2,true,false,null,{}],"model":"m"})",
              R"({"model":"m"})"},
             {"not an object: as a full parse gives it", R"([1,2])", R"([1,2])"},
         }) {
        auto got = read_chat_stream_event(text);
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(dump_json(*got), want) << name;
    }
}

TEST(ChatStreamEvent, RefusesWhatAFullParseRefuses) {
    for (const char* text : {"", "{", R"({"a":})", R"({"a":1,})", R"({"a" 1})", R"({"a":01})", R"({"a":-})",
                             R"({"a":1.})", R"({"a":1e})", R"({"a":tru})", R"({"a":"\x"})", R"({"a":"\u12G4"})",
                             "{\"a\":\"line\nbreak\"}", R"({"a":[1 2]})", R"({"a":1} x)", R"({"choices":[{"delta":{]}]})",
                             "{\"model\":\"\xC3\"}", R"({'a':1})"}) {
        EXPECT_FALSE(parse_json(text)) << "the table holds only texts a full parse refuses: " << text;
        EXPECT_FALSE(read_chat_stream_event(text)) << text;
    }
    std::string deep = "{\"x\":";
    for (int i = 0; i < 600; ++i) deep += '[';
    for (int i = 0; i < 600; ++i) deep += ']';
    deep += '}';
    EXPECT_FALSE(read_chat_stream_event(deep)) << "nesting past the cap";
}

// The handler reaches the same reply from the kept members as from the whole event.
TEST(ChatStreamEvent, TheHandlerGathersTheSameReply) {
    const std::string events[] = {
        R"({"id":"1","model":"gpt-x","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
        R"({"id":"2","choices":[{"index":0,"delta":{"content":"lo","tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})",
        R"({"id":"3","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
    };
    OpenAiStreamState full, kept;
    for (const auto& e : events) {
        openai_stream_event(full, parse_json(e).value());
        openai_stream_event(kept, read_chat_stream_event(e).value());
    }
    EXPECT_EQ(kept.text, full.text);
    EXPECT_EQ(kept.model, full.model);
    EXPECT_EQ(dump_json(kept.usage.value_or(nullptr)), dump_json(full.usage.value_or(nullptr)));
    ASSERT_EQ(kept.tool_calls.size(), 1u);
    EXPECT_EQ(kept.tool_calls[0].name, "f");
    EXPECT_EQ(kept.tool_calls[0].arguments, "{}");
}

}  // namespace
}  // namespace velmora
