#include "brain/turn/step_helpers.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "util/text.hpp"

#include "providers/sse.hpp"
#include "support/run_task.hpp"

namespace velmora {
namespace {

using testing::run_task;

Json parse(const char* text) { return parse_json(text).value(); }

TEST(StepHelpers, SignatureIgnoresMemberOrderAtEveryDepth) {
    const std::string ba = tool_call_signature("fill", parse(R"({"b":{"y":1,"x":[{"q":2,"p":"t"}]},"a":"v"})"));
    const std::string ab = tool_call_signature("fill", parse(R"({"a":"v","b":{"x":[{"p":"t","q":2}],"y":1}})"));
    EXPECT_EQ(ba, ab);
    EXPECT_EQ(ab, R"(fill|{"a":"v","b":{"x":[{"p":"t","q":2}],"y":1}})");
    EXPECT_NE(tool_call_signature("fill", parse(R"({"b":{"y":2}})")), tool_call_signature("fill", parse(R"({"b":{"y":1}})")));
    EXPECT_NE(tool_call_signature("fill", parse(R"({"n":1})")), tool_call_signature("fill", parse(R"({"n":1.0})")));
    EXPECT_NE(tool_call_signature("click", parse("{}")), tool_call_signature("fill", parse("{}")));
    EXPECT_EQ(tool_call_signature("wait", nullptr), "wait|{}");
    EXPECT_EQ(tool_call_signature("wait", 5), "wait|{}");
    EXPECT_EQ(tool_call_signature("wait", parse(R"([3,"a\"b"])")), R"(wait|[3,"a\"b"])");
}

// A call whose arguments were cut off is stored with its mark and answered with the sentence,
// never run with {}: what the model sees next is the tool message with that result.
TEST(StepHelpers, ACutOffCallIsStoredMarkedAndAnsweredInsteadOfRun) {
    OpenAiStreamState state;
    for (const Json& chunk : {parse_json(R"({"choices":[{"delta":{"tool_calls":[
                                  {"index":0,"id":"c1","function":{"name":"write_disk_file","arguments":"{\"path\":\"/tmp/a"}},
                                  {"index":1,"id":"c2","function":{"name":"read_page","arguments":"{}"}}]}}]})")
                                  .value()})
        openai_stream_event(state, chunk);
    const ModelReply reply = openai_stream_reply(state);
    ASSERT_EQ(reply.tool_calls.size(), 2u);

    const Json stored = reply.message;  // what the step loop appends to the conversation
    EXPECT_EQ(stored["toolCalls"][0]["argsError"], "The arguments of this call were cut off; call it again.");
    EXPECT_FALSE(stored["toolCalls"][1].contains("argsError"));

    Json results = Json::array();
    std::vector<std::string> run;
    for (const ToolCall& call : reply.tool_calls) {
        if (auto answered = cut_off_call_result(call)) {
            results.push_back(std::move(*answered));
            continue;
        }
        run.push_back(call.name);
        results.push_back({{"id", call.id}, {"name", call.name}, {"content", "page text"}});
    }
    EXPECT_EQ(run, std::vector<std::string>{"read_page"}) << "the cut-off call never runs";
    const Json conversation = Json::array({stored, {{"role", "tool"}, {"results", results}}});
    EXPECT_EQ(dump_json(tool_results_message(conversation)[1]["results"][0]),
              R"({"id":"c1","name":"write_disk_file","content":"The arguments of this call were cut off; call it again."})");
}

TEST(StepHelpers, RepeatNotes) {
    EXPECT_EQ(repeat_call_note("click", 0), "");
    EXPECT_EQ(repeat_call_note("click", 1), "");
    EXPECT_EQ(repeat_call_note("click", 2),
              "\n\n[Note: you have now called click with these exact arguments 2 times. If the result is not changing, "
              "repeating it will not help \u2014 re-read the current page state and adjust your arguments or try a "
              "different tool.]");
    const std::string three = repeat_call_note("click", 3);
    EXPECT_TRUE(three.starts_with("\n\n[Stop and rethink: this is call #3 of click with identical arguments")) << three;
    EXPECT_TRUE(three.ends_with("what is blocking you and what you have tried.]"));
    EXPECT_TRUE(repeat_call_note("fill", 7).starts_with("\n\n[Stop and rethink: this is call #7 of fill "));
}

TEST(StepHelpers, CompactionCutsResultsAndKeepsOnlyRecentImages) {
    Json messages = Json::array();
    const std::string big(10000, 'x');
    for (int i = 0; i < 6; ++i)
        messages.push_back({{"role", "user"}, {"text", "u" + std::to_string(i)}, {"images", Json::array({{{"mediaType", "image/png"}, {"data", "AA"}}})}});
    for (int i = 0; i < 3; ++i)
        messages.push_back({{"role", "tool"},
                            {"results", Json::array({{{"id", "t"}, {"name", "read_page"}, {"content", big}, {"image", {{"mediaType", "image/png"}, {"data", "B"}}}},
                                                     {{"id", "n"}, {"name", "wait"}, {"content", 42}},
                                                     {{"id", "m"}, {"name", "wait"}}})}});
    messages.push_back({{"role", "tool"}, {"results", "not a list"}});
    messages.push_back({{"role", "assistant"}, {"text", "done"}, {"images", Json::array()}});
    const Json before = messages;

    const Json out = tool_results_message(messages);
    EXPECT_TRUE(json_equal(messages, before));  // the run's own list is untouched
    ASSERT_EQ(out.size(), messages.size());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i].contains("images"), i >= 2) << i;
    // Tool messages counted from the end: index 9 is the 1st, 8 the 2nd, 7 the 3rd, 6 the 4th.
    EXPECT_TRUE(out[9]["results"].is_array() && out[9]["results"].empty());
    EXPECT_TRUE(out[8]["results"][0].contains("image"));
    EXPECT_FALSE(out[7]["results"][0].contains("image"));
    EXPECT_FALSE(out[6]["results"][0].contains("image"));
    for (int i = 6; i <= 8; ++i) {
        EXPECT_EQ(out[i]["results"][0]["content"].get<std::string>().size(), 4000u);
        EXPECT_EQ(out[i]["results"][1]["content"], "42");
        EXPECT_EQ(out[i]["results"][2]["content"], "");
    }
    EXPECT_EQ(messages[6]["results"][0]["content"].get<std::string>().size(), 10000u);
    EXPECT_TRUE(json_equal(out[10], messages[10]));
}

TEST(StepHelpers, CompactionCutsByCharactersNotBytes) {
    std::string text;
    for (int i = 0; i < 4100; ++i) text += "\xC3\xA9";
    const Json out = tool_results_message(Json::array({{{"role", "tool"}, {"results", Json::array({{{"content", text}}})}}}));
    EXPECT_EQ(out[0]["results"][0]["content"].get<std::string>().size(), 8000u);
}

TEST(StepHelpers, AToolAnswerIsCutWithinTheLimitAndSaysHowMuchWasLeftOut) {
    struct Case {
        std::string text;
        size_t limit;
        std::string want;
    };
    const std::string e = "\xC3\xA9";
    for (const auto& c : std::initializer_list<Case>{
             {"short", 40, "short"},
             {std::string(40, 'x'), 40, std::string(40, 'x')},
             {std::string(100, 'x'), 40, std::string(12, 'x') + "\n\u2026(88 more chars truncated)"},
             {e + e + e + std::string(97, 'x'), 40, e + e + e + std::string(9, 'x') + "\n\u2026(88 more chars truncated)"},
             {std::string(100, 'x'), 10, std::string(10, 'x')},
         }) {
        const std::string got = cut_tool_text(c.text, c.limit);
        EXPECT_EQ(got, c.want) << c.text.size() << " in " << c.limit;
        EXPECT_LE(utf8_length(got), c.limit);
    }
}

TEST(StepHelpers, PauseTargets) {
    using std::chrono::milliseconds;
    struct Case { const char* settings; double r; int64_t want; };
    const std::vector<Case> cases = {
        {R"({"humanize":false,"humanizeSpeed":"slow"})", 0.5, 0},
        {R"({"humanizeSpeed":"slow"})", 0.5, 0},
        {R"({"humanize":true,"humanizeSpeed":"instant"})", 0.5, 0},
        {R"({"humanize":true,"humanizeSpeed":"slow"})", 0.0, 600},
        {R"({"humanize":true,"humanizeSpeed":"slow"})", 0.99999, 1200},
        {R"({"humanize":true,"humanizeSpeed":"natural"})", 0.0, 250},
        {R"({"humanize":1,"humanizeSpeed":7})", 0.5, 450},
        {R"({"humanize":"yes"})", 0.00125, 251},  // 250.5 rounds away from zero
    };
    for (const auto& c : cases) EXPECT_EQ(humanize_target(parse(c.settings), c.r), milliseconds(c.want)) << c.settings;
    EXPECT_TRUE(is_paced_tool("click_at"));
    EXPECT_FALSE(is_paced_tool("read_page"));
}

TEST(StepHelpers, PauseChecksTheStopAtEveryWakeUp) {
    Runtime rt(1);
    std::atomic<int> asks{0};
    run_task(rt, humanize_pause([&] { return ++asks >= 3; }, parse(R"({"humanize":true,"humanizeSpeed":"slow"})"),
                                std::chrono::milliseconds(1)));
    EXPECT_EQ(asks.load(), 3);

    asks = 0;
    run_task(rt, humanize_pause([&] { return ++asks > 0; }, parse(R"({"humanize":false})"), std::chrono::milliseconds(1)));
    EXPECT_EQ(asks.load(), 0);
}

}  // namespace
}  // namespace velmora
