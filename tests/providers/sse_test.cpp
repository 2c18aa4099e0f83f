#include "providers/sse.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "support/fake_provider.hpp"
#include "support/run_task.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::FakeReply;
using testing::run_task;

// Each piece is handed over whole, as the reader hands them; with `unfinished`, the bytes of the
// unfinished event after each piece.
std::vector<std::string> decode(const std::vector<std::string>& pieces, std::vector<size_t>* unfinished = nullptr) {
    SseDecoder decoder;
    std::vector<std::string> events;
    for (const auto& p : pieces) {
        decoder.feed(std::string(p));
        while (auto e = decoder.next_event()) events.emplace_back(*e);
        if (unfinished) unfinished->push_back(decoder.unfinished_bytes());
    }
    return events;
}

TEST(SseDecoder, FramesEventsWhereverThePiecesBreak) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> want;
    };
    for (const auto& [pieces, want] : std::vector<Case>{
             {{"data: 1\n\ndata: 2\n\n"}, {"1", "2"}},
             {{"da", "ta: {\"a\"", ":1}\n", "\n"}, {"{\"a\":1}"}},
             {{"data: {\n", "data: }\n\n"}, {"{\n}"}},
             {{" data: 1\n\n", "data:2\n\n"}, {"2"}},
             {{"event: ping\n\n", "id: 4\nretry: 10\n: comment\n\n"}, {}},
             {{"data: 1\r\n\r\ndata: 2\r\n", "\r\n"}, {"1", "2"}},
             {{"data: 1\r", "\n\r\n"}, {"1"}},
             // A CR LF boundary cut between CR and LF still ends the event.
             {{"data: 1\r\n\r", "\ndata: 2\r\n\r\n"}, {"1", "2"}},
             {{"data: 1\r", "x\n\n"}, {"1\rx"}},  // a CR on its own stays
             {{"data: last"}, {}},               // no closing blank line: never dispatched
             {{"data:\ndata:  \n\n", "data: x\n\n"}, {"x"}},
             {{"data: caf\xC3", "\xA9\n\n"}, {"caf\xC3\xA9"}},
             {{"data: \xE2\x82", "\xAC\n\n"}, {"\xE2\x82\xAC"}},
             // A stray invalid byte and an unfinished character in the same pending bytes both
             // become U+FFFD at once.
             {{"data: a\xFF", "b\xE2\x82"}, {}},
             {{"data: a\xFF" "b\xE2\x82", "\n\n"}, {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}},
         })
        EXPECT_EQ(decode(pieces), want) << pieces[0];
}

TEST(SseDecoder, EverySplitOfAStreamGivesTheSameEvents) {
    const std::string stream =
        "event: message\r\ndata: {\"t\":\"Grüße — 你好 😀\"}\r\n\r\n"
        ": keep-alive\n\n"
        "data: {\"a\":\n"
        "data: 2}\r\n\r\n"
        "data: {\"b\":3}\r\n\r\n"
        "data: [DONE]\n\n";
    const auto whole = decode({stream});
    ASSERT_EQ(whole, (std::vector<std::string>{"{\"t\":\"Grüße — 你好 😀\"}", "{\"a\":\n2}", "{\"b\":3}", "[DONE]"}));
    for (size_t a = 0; a <= stream.size(); ++a)
        for (size_t b = a; b <= stream.size(); b += 7)
            ASSERT_EQ(decode({stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)}), whole) << a << " " << b;
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    EXPECT_EQ(decode(bytes), whole);
}

// Complete events are framed where they lie in the piece, and an event cut by a piece's end is
// carried over in the buffer.
TEST(SseDecoder, PiecesHandedOverWholeAreFramedInPlaceWhereverTheyBreak) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> want;
    };
    for (const auto& [pieces, want] : std::vector<Case>{
             // Several events in one piece, and one cut by its end.
             {{"data: 1\n\ndata: 2\r\n\r\ndata: 3\n\ndata: 4", "\n\ndata: 5\n\n"}, {"1", "2", "3", "4", "5"}},
             // The blank line that ends an event cut in every way a CR LF pair allows.
             {{"data: 1\r", "\n\r\ndata: 2\n\n"}, {"1", "2"}},
             {{"data: 1\r\n", "\r\ndata: 2\n\n"}, {"1", "2"}},
             {{"data: 1\r\n\r", "\ndata: 2\n\ndata: 3\r\n\r\n"}, {"1", "2", "3"}},
             {{"data: 1\n", "\ndata: 2\n\n"}, {"1", "2"}},
             {{"data: 1\n", "\r\ndata: 2\r\n\r\n"}, {"1", "2"}},
             {{"data: 1\n\r", "\ndata: 2\n\n"}, {"1", "2"}},
             // A blank line that is all the piece holds, and pieces that hold nothing.
             {{"data: 1\n", "", "\n", "", "data: 2\n\n"}, {"1", "2"}},
             // A lone CR is no line end, whether in place or carried over.
             {{"data: a\rb\n\ndata: c\r", "d\n\n"}, {"a\rb", "c\rd"}},
             // Data lines joined, in place and across pieces.
             {{"data: a\r\ndata: b\r\n\r\ndata: c\n", "data: d\n\n"}, {"a\nb", "c\nd"}},
             // A character cut by the piece's end after complete events.
             {{"data: 1\n\ndata: caf\xC3", "\xA9\n\n"}, {"1", "caf\xC3\xA9"}},
             // An invalid byte in a piece with complete events.
             {{"data: \xFF\n\ndata: ok\n\n"}, {"\xEF\xBF\xBD", "ok"}},
         })
        EXPECT_EQ(decode(pieces), want) << pieces[0];
}

TEST(SseDecoder, EveryCutIntoTwoOrThreePiecesHandedOverWholeGivesTheSameEvents) {
    const std::string stream =
        "data: {\"a\":1}\r\n\r\n"
        "data: {\"b\":\"é\"}\n\n"
        ": keep-alive\r\n\r\n"
        "data: x\r\n"
        "data: y\n\r\n"
        "data: 🙂\r\rz\n\n"
        "data: [DONE]\r\n\r\n";
    const auto whole = decode({stream});
    ASSERT_EQ(whole, (std::vector<std::string>{"{\"a\":1}", "{\"b\":\"é\"}", "x\ny", "🙂\r\rz", "[DONE]"}));
    for (size_t a = 0; a <= stream.size(); ++a) {
        ASSERT_EQ(decode({stream.substr(0, a), stream.substr(a)}), whole) << a;
        for (size_t b = a; b <= stream.size(); ++b)
            ASSERT_EQ(decode({stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)}), whole)
                << a << " " << b;
    }
}

TEST(SseDecoder, AnEventThatRunsOnAcrossPiecesCountsAllItsBytesAsUnfinished) {
    std::vector<size_t> unfinished;
    const auto events =
        decode({"data: 1\n\ndata: ab", "cdef", "gh\r", "\n\r", "\ndata: 3\n\ndata: 4"}, &unfinished);
    EXPECT_EQ(events, (std::vector<std::string>{"1", "abcdefgh", "3"}));
    // The CR held back at a piece's end waits outside the count until its LF comes.
    EXPECT_EQ(unfinished, (std::vector<size_t>{8, 12, 14, 15, 7}));
}

// ---- the reader against a real stream ----

struct Read {
    std::string error;  // empty when the reading finished
    std::vector<Json> payloads;
};

Task<Read> read_stream(std::shared_ptr<HttpClient> client, std::string url, std::shared_ptr<StopSignal> stop,
                       uint64_t idle_ms, std::shared_ptr<std::vector<Json>> seen, StreamLimits limits = {}) {
    Read out;
    auto response = co_await client->send(HttpRequest::post_json(url, Json::object()));
    if (!response) {
        out.error = "send: " + response.error();
        co_return out;
    }
    SseEventHandler handler = [seen](const Json& p) {
        seen->push_back(p);
        if (json_str_field(p, "type") == "halt") return SseStep::halt("halted");
        return SseStep::next();
    };
    auto r = co_await read_sse_events(std::move(*response), handler, *stop, idle_ms, "OpenAI", limits);
    if (!r) out.error = r.error();
    out.payloads = *seen;
    co_return out;
}

class SseReader : public ::testing::Test {
protected:
    Read read(uint64_t idle_ms = 5000) {
        return run_task(rt, read_stream(client, fake.url("/v1/chat/completions"), stop, idle_ms,
                                        std::make_shared<std::vector<Json>>()));
    }
    Runtime rt{2};
    FakeProvider fake;
    std::shared_ptr<HttpClient> client = HttpClient::create().value();
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>(rt.executor());
};

TEST_F(SseReader, DispatchesPayloadsUntilDoneAndSkipsWhatIsNotJson) {
    fake.reply(FakeReply::sse({"data: {\"n\":1}\n\ndata: not json\n\n", "data: {\"n\":2}\n\n", "data:[DONE]\n\n",
                               "data: {\"n\":3}\n\n"},
                              20ms));
    const Read got = read();
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.payloads, (std::vector<Json>{{{"n", 1}}, {{"n", 2}}}));
}

TEST_F(SseReader, StallPastTheIdleLimitIsAnErrorThatKeepsWhatArrived) {
    FakeReply stall = FakeReply::sse({"data: {\"n\":1}\n\n"});
    stall.chunks.push_back({3000ms, "data: {\"n\":2}\n\n"});
    fake.reply(stall);
    const Read got = read(300);
    EXPECT_EQ(got.error,
              "OpenAI stopped sending in the middle of its answer and did not respond for 0s, so the answer is "
              "incomplete. Try again, or pick a different/faster model.");
    EXPECT_EQ(got.payloads, (std::vector<Json>{{{"n", 1}}}));
}

TEST_F(SseReader, ChunkEveryFewMomentsKeepsALongStreamAlive) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 8; ++i) pieces.push_back("data: {\"n\":" + std::to_string(i) + "}\n\n");
    fake.reply(FakeReply::sse(pieces, 150ms));  // 1.2 s in all, never 800 ms of silence
    const Read got = read(800);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.payloads.size(), 8u);
}

TEST_F(SseReader, ConnectionCutMidStreamIsAnError) {
    FakeReply cut = FakeReply::sse({"data: {\"n\":1}\n\n"});
    cut.cut = true;
    fake.reply(cut);
    const Read got = read();
    // libcurl's own words ("transfer closed with … bytes remaining") never reach a person.
    EXPECT_EQ(got.error, "The connection to OpenAI was cut before the answer was complete. Try again.");
    EXPECT_EQ(got.payloads.size(), 1u);
}

TEST_F(SseReader, HandlerThatStopsEndsTheReadingWithItsMessage) {
    fake.reply(FakeReply::sse_data({{{"type", "halt"}}, {{"n", 2}}}));
    const Read got = read();
    EXPECT_EQ(got.error, "halted");
    EXPECT_EQ(got.payloads.size(), 1u);
}

TEST_F(SseReader, StopBeforeTheStartFinishesWithoutReading) {
    fake.reply(FakeReply::sse_data({{{"n", 1}}}));
    stop->fire();
    const Read got = read();
    EXPECT_EQ(got.error, "");
    EXPECT_TRUE(got.payloads.empty());
}

TEST_F(SseReader, AnEventThatNeverEndsStopsAtItsCap) {
    // One "data:" line that goes on for 100 MB: only the cap keeps it from filling memory.
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    FakeReply endless = FakeReply::sse({"data: {\"n\":1}\n\n", "data: \""});
    endless.generate = [sent]() -> std::optional<std::string> {
        if (sent->load() >= (size_t{100} << 20)) return std::nullopt;
        *sent += 64 * 1024;
        return std::string(64 * 1024, 'x');
    };
    fake.reply(endless);
    StreamLimits limits;
    limits.event_bytes = size_t{1} << 20;
    auto seen = std::make_shared<std::vector<Json>>();
    const Read got = run_task(rt, read_stream(client, fake.url("/v1/chat/completions"), stop, 5000, seen, limits));
    EXPECT_EQ(got.error,
              "An event from OpenAI grew past 1 MB without ending, so the stream was ended there. Try again.");
    EXPECT_EQ(got.payloads.size(), 1u);
    EXPECT_LT(sent->load(), size_t{32} << 20) << "the reading stopped near the cap";
}

TEST_F(SseReader, BodyEndingWithoutDoneFinishes) {
    fake.reply(FakeReply::sse_data({{{"n", 1}}}, 0ms, false));
    const Read got = read();
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.payloads.size(), 1u);
}

// ---- chat-completions handler ----

Json delta_chunk(Json delta) { return {{"choices", Json::array({{{"delta", std::move(delta)}}})}}; }
Json tool_part(Json index, const char* id, const char* name, const char* args) {
    Json part{{"index", std::move(index)}};
    if (id) part["id"] = id;
    Json fn = Json::object();
    if (name) fn["name"] = name;
    if (args) fn["arguments"] = args;
    part["function"] = fn;
    return part;
}

TEST(OpenAiStream, GathersTextUsageModelAndToolCallsInIndexOrder) {
    OpenAiStreamState state;
    std::vector<std::string> pieces;
    state.text_sink = [&](std::string_view p) { pieces.emplace_back(p); };
    for (const Json& p : std::vector<Json>{
             {{"model", ""}},
             {{"model", "gpt-x"}, {"choices", Json::array({{{"delta", {{"content", "Hel"}}}}})}},
             {{"model", "other"}, {"choices", Json::array({{{"delta", {{"content", ""}}}}})}},
             delta_chunk({{"content", "lo"}}),
             delta_chunk({{"tool_calls", Json::array({tool_part(1, "b", "second", "{\"x\":")})}}),
             delta_chunk({{"tool_calls", Json::array({tool_part(0, nullptr, "first", "")})}}),
             delta_chunk({{"tool_calls", Json::array({tool_part(1, nullptr, nullptr, "2}")})}}),
             delta_chunk({{"tool_calls", Json::array({tool_part(2, "c", nullptr, "{}")})}}),  // never named
             delta_chunk({{"tool_calls", Json::array({tool_part(-1, "d", "negative", "[1]")})}}),
             {{"usage", {{"prompt_tokens", 3}}}},
             {{"usage", nullptr}},
         })
        EXPECT_FALSE(openai_stream_event(state, p).stop);
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));

    const ModelReply reply = openai_stream_reply(state);
    EXPECT_EQ(reply.text, "Hello");
    EXPECT_EQ(reply.model, "gpt-x");
    EXPECT_EQ(reply.usage, (Json{{"prompt_tokens", 3}}));
    ASSERT_EQ(reply.tool_calls.size(), 3u);
    EXPECT_EQ(reply.tool_calls[0].name, "negative");
    EXPECT_EQ(reply.tool_calls[0].args, Json::array({1}));
    EXPECT_EQ(reply.tool_calls[1].name, "first");
    EXPECT_EQ(reply.tool_calls[1].args, Json::object());
    EXPECT_EQ(reply.tool_calls[1].id.rfind("call_", 0), 0u);
    EXPECT_EQ(reply.tool_calls[1].id.size(), 13u);
    EXPECT_EQ(reply.tool_calls[2].id, "b");
    EXPECT_EQ(reply.tool_calls[2].args, (Json{{"x", 2}}));
    EXPECT_EQ(reply.message["toolCalls"].size(), 3u);
}

TEST(OpenAiStream, PartsOfTwoCallsWithOneIndexMerge) {
    OpenAiStreamState state;
    openai_stream_event(state, delta_chunk({{"tool_calls", Json::array({tool_part(0, "a", "one", "{\"p\":")})}}));
    openai_stream_event(state, delta_chunk({{"tool_calls", Json::array({tool_part(0, "b", "two", "1}")})}}));
    auto call = next_streamed_tool_call(state.tool_calls);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, "b");
    EXPECT_EQ(call->name, "two");
    EXPECT_EQ(call->args, (Json{{"p", 1}}));
    EXPECT_FALSE(next_streamed_tool_call(state.tool_calls));
}

TEST(OpenAiStream, CallWhoseArgumentsWereCutOffIsMarkedNotRunWithEmptyArguments) {
    OpenAiStreamState state;
    openai_stream_event(state,
                        delta_chunk({{"tool_calls", Json::array({tool_part(0, "a", "write_disk_file", "{\"path\":\"/tm")})}}));
    const ModelReply reply = openai_stream_reply(state);
    ASSERT_EQ(reply.tool_calls.size(), 1u);
    ASSERT_TRUE(reply.tool_calls[0].args_error);
    EXPECT_EQ(*reply.tool_calls[0].args_error, "The arguments of this call were cut off; call it again.");
    // The stored message keeps the mark, so a later reader of the conversation knows too.
    EXPECT_EQ(dump_json(reply.message["toolCalls"]),
              R"([{"id":"a","name":"write_disk_file","args":{},)"
              R"("argsError":"The arguments of this call were cut off; call it again."}])");
}

TEST(OpenAiStream, ErrorChunkEndsTheStreamWithTheProvidersWords) {
    OpenAiStreamState state;
    state.label = "the custom endpoint";
    openai_stream_event(state, delta_chunk({{"content", "Half an ans"}}));
    const SseStep step =
        openai_stream_event(state, {{"error", {{"code", 502}, {"message", "Upstream provider is overloaded"}}}});
    EXPECT_TRUE(step.stop);
    EXPECT_EQ(step.message,
              "the custom endpoint reported an error in the middle of its answer: Upstream provider is overloaded.");
}

// Each cap ends the stream with a sentence naming what grew too large; below it nothing changes.
TEST(OpenAiStream, AnswerAndArgumentsStopAtTheirCaps) {
    OpenAiStreamState state;
    state.label = "OpenAI";
    state.limits.answer_bytes = 10;
    state.limits.tool_args_bytes = 8;
    state.limits.parts = 2;
    EXPECT_FALSE(openai_stream_event(state, delta_chunk({{"content", "0123456789"}})).stop) << "exactly at the cap";
    const SseStep answer = openai_stream_event(state, delta_chunk({{"content", "!"}}));
    EXPECT_TRUE(answer.stop);
    EXPECT_EQ(answer.message,
              "The answer from OpenAI grew past 10 bytes, so the stream was ended there. Try again, or ask for a "
              "shorter answer.");
    EXPECT_EQ(state.text, "0123456789");

    const auto part = [](Json p) { return delta_chunk({{"tool_calls", Json::array({std::move(p)})}}); };
    EXPECT_FALSE(openai_stream_event(state, part(tool_part(0, "a", "f", "{\"a\":"))).stop);
    const SseStep args = openai_stream_event(state, part(tool_part(0, nullptr, nullptr, "12345")));
    EXPECT_TRUE(args.stop);
    EXPECT_EQ(args.message.rfind("The arguments of a tool call from OpenAI grew past 8 bytes", 0), 0u) << args.message;

    EXPECT_FALSE(openai_stream_event(state, part(tool_part(1, "b", "g", ""))).stop);
    const SseStep third = openai_stream_event(state, part(tool_part(2, "c", "h", "")));
    EXPECT_TRUE(third.stop);
    EXPECT_EQ(third.message, "OpenAI sent more than 2 tool calls in one answer, so the stream was ended there.");
}

TEST(OpenAiStream, TheDefaultCapsAreTensOfMegabytes) {
    const StreamLimits limits;
    EXPECT_EQ(limits.answer_bytes, size_t{32} << 20);
    EXPECT_EQ(limits.thinking_bytes, size_t{32} << 20);
    EXPECT_EQ(limits.tool_args_bytes, size_t{16} << 20);
    EXPECT_EQ(limits.event_bytes, size_t{16} << 20);
    EXPECT_EQ(size_text(size_t{32} << 20), "32 MB");
    EXPECT_EQ(size_text(4096), "4 KB");
    EXPECT_EQ(size_text(10), "10 bytes");
}

// ---- Anthropic handler ----

Json block_start(int index, Json block) {
    return {{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}};
}
Json block_delta(int index, Json delta) {
    return {{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}};
}

TEST(AnthropicStream, GathersBlocksInIndexOrderAndFeedsBothSinks) {
    AnthropicStreamState state;
    std::string text_seen, thinking_seen;
    state.text_sink = [&](std::string_view p) { text_seen += p; };
    state.thinking_sink = [&](std::string_view p) { thinking_seen += p; };
    for (const Json& e : std::vector<Json>{
             {{"type", "message_start"}},
             block_delta(3, {{"type", "input_json_delta"}, {"partial_json", "{\"lost\":1}"}}),  // before its start
             block_start(0, {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}),
             block_delta(0, {{"type", "thinking_delta"}, {"thinking", "Let me "}}),
             block_delta(0, {{"type", "thinking_delta"}, {"thinking", "see."}}),
             block_delta(0, {{"type", "signature_delta"}, {"signature", "sig=="}}),
             block_start(1, {{"type", "text"}, {"text", ""}}),
             block_delta(1, {{"type", "text_delta"}, {"text", "Sure"}}),
             block_start(3, {{"type", "tool_use"}, {"id", "t1"}, {"name", "click"}}),
             block_delta(3, {{"type", "input_json_delta"}, {"partial_json", "{\"ref\":"}}),
             block_delta(3, {{"type", "thinking_delta"}, {"thinking", "!"}}),  // not a thinking block
             block_delta(3, {{"type", "input_json_delta"}, {"partial_json", "5}"}}),
             block_start(2, {{"type", "redacted_thinking"}, {"data", "opaque"}}),
             block_start(4, {{"type", "tool_use"}, {"id", "t2"}, {"name", "old"}}),
             block_start(4, {{"type", "tool_use"}, {"id", "t3"}, {"name", "read_page"}}),  // replaces
             {{"type", "message_stop"}},
         })
        EXPECT_FALSE(anthropic_stream_event(state, e).stop);
    EXPECT_EQ(text_seen, "Sure");
    EXPECT_EQ(thinking_seen, "Let me see.!");

    const ModelReply reply = anthropic_stream_reply(state);
    EXPECT_EQ(reply.text, "Sure");
    ASSERT_EQ(reply.tool_calls.size(), 2u);
    EXPECT_EQ(reply.tool_calls[0].id, "t1");
    EXPECT_EQ(reply.tool_calls[0].args, (Json{{"ref", 5}}));
    EXPECT_EQ(reply.tool_calls[1].name, "read_page");
    EXPECT_EQ(reply.tool_calls[1].args, Json::object());  // input never arrived
    EXPECT_FALSE(reply.tool_calls[1].args_error);
    EXPECT_EQ(dump_json(reply.message),
              R"({"role":"assistant","text":"Sure","toolCalls":[{"id":"t1","name":"click","args":{"ref":5}},)"
              R"({"id":"t3","name":"read_page","args":{}}],"thinking":[{"type":"thinking","thinking":"Let me see.",)"
              R"("signature":"sig=="},{"type":"redacted_thinking","data":"opaque"}]})");
}

TEST(AnthropicStream, TextOnlyStreamHasNoThinkingMember) {
    AnthropicStreamState state;
    anthropic_stream_event(state, block_delta(0, {{"type", "text_delta"}, {"text", "Hi"}}));
    EXPECT_EQ(dump_json(anthropic_stream_reply(state).message), R"({"role":"assistant","text":"Hi","toolCalls":[]})");
}

TEST(AnthropicStream, CutOffToolInputAndErrorEventsAreReported) {
    AnthropicStreamState state;
    state.label = "Claude (Anthropic)";
    anthropic_stream_event(state, block_start(0, {{"type", "tool_use"}, {"id", "t"}, {"name", "fill"}}));
    anthropic_stream_event(state, block_delta(0, {{"type", "input_json_delta"}, {"partial_json", "{\"text\":\"ab"}}));
    const ModelReply reply = anthropic_stream_reply(state);
    ASSERT_EQ(reply.tool_calls.size(), 1u);
    EXPECT_TRUE(reply.tool_calls[0].args_error);

    const SseStep step = anthropic_stream_event(
        state, {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
    EXPECT_TRUE(step.stop);
    EXPECT_EQ(step.message, "Claude (Anthropic) reported an error in the middle of its answer: Overloaded.");
}

TEST(AnthropicStream, TextThinkingInputAndBlocksStopAtTheirCaps) {
    const auto limited = [] {
        AnthropicStreamState state;
        state.label = "Claude (Anthropic)";
        state.limits.answer_bytes = 4;
        state.limits.thinking_bytes = 6;
        state.limits.tool_args_bytes = 3;
        state.limits.parts = 3;
        return state;
    };
    AnthropicStreamState text = limited();
    EXPECT_FALSE(anthropic_stream_event(text, block_delta(0, {{"type", "text_delta"}, {"text", "abcd"}})).stop);
    EXPECT_EQ(anthropic_stream_event(text, block_delta(0, {{"type", "text_delta"}, {"text", "e"}})).message,
              "The answer from Claude (Anthropic) grew past 4 bytes, so the stream was ended there. Try again, or ask "
              "for a shorter answer.");

    // Thinking counts over every block, signatures included.
    AnthropicStreamState thinking = limited();
    EXPECT_FALSE(anthropic_stream_event(thinking, block_start(0, {{"type", "thinking"}, {"thinking", "ab"}})).stop);
    EXPECT_FALSE(anthropic_stream_event(thinking, block_delta(0, {{"type", "signature_delta"}, {"signature", "s"}})).stop);
    EXPECT_FALSE(anthropic_stream_event(thinking, block_start(1, {{"type", "thinking"}, {"thinking", ""}})).stop);
    EXPECT_FALSE(anthropic_stream_event(thinking, block_delta(1, {{"type", "thinking_delta"}, {"thinking", "cde"}})).stop);
    const SseStep over = anthropic_stream_event(thinking, block_delta(1, {{"type", "thinking_delta"}, {"thinking", "f"}}));
    EXPECT_TRUE(over.stop);
    EXPECT_EQ(over.message.rfind("The reasoning from Claude (Anthropic) grew past 6 bytes", 0), 0u) << over.message;

    AnthropicStreamState input = limited();
    anthropic_stream_event(input, block_start(0, {{"type", "tool_use"}, {"id", "t"}, {"name", "fill"}}));
    EXPECT_FALSE(anthropic_stream_event(input, block_delta(0, {{"type", "input_json_delta"}, {"partial_json", "{}"}})).stop);
    EXPECT_TRUE(anthropic_stream_event(input, block_delta(0, {{"type", "input_json_delta"}, {"partial_json", "xy"}})).stop);

    AnthropicStreamState blocks = limited();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(anthropic_stream_event(blocks, block_start(i, {{"type", "text"}})).stop);
    EXPECT_FALSE(anthropic_stream_event(blocks, block_start(1, {{"type", "text"}})).stop) << "a used index is no new block";
    EXPECT_TRUE(anthropic_stream_event(blocks, block_start(3, {{"type", "text"}})).stop);
}

TEST(ForwardDelta, SetsTheFlagAndPassesThePieceOn) {
    std::atomic<bool> seen{false};
    std::string got;
    DeltaSink sink = forward_delta(seen, [&](std::string_view p) { got += p; });
    EXPECT_FALSE(seen);
    sink("abc");
    EXPECT_TRUE(seen);
    EXPECT_EQ(got, "abc");
}

}  // namespace
}  // namespace velmora
