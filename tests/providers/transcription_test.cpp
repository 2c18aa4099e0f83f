#include "providers/transcription.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "settings/settings.hpp"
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

Json reply_with_parts(Json parts) {
    return {{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", std::move(parts)}}},
                                         {"finishReason", "STOP"}}})}};
}

Task<Result<std::string>> run_transcription(const ProviderContext* ctx, Json settings, std::string audio,
                                            std::string mime) {
    co_return co_await transcribe_audio(*ctx, std::move(settings), std::move(audio), std::move(mime));
}

class Transcription : public ::testing::Test {
protected:
    Transcription() {
        ProviderEndpoints endpoints;
        endpoints.gemini_api = fake.url();
        ProviderTimings timings;
        timings.retry = waits.timing();
        ctx = std::make_unique<ProviderContext>(client, endpoints, timings);
    }

    static Json with_key(Json extra = Json::object()) {
        Json s{{"provider", "claude"}, {"keys", {{"gemini", " g-key "}, {"claude", "c"}}}};
        for (auto& [k, v] : extra.items()) s[k] = v;
        return resolve_settings(s);
    }

    Result<std::string> transcribe(std::string audio = "UklGRg==", Json settings = with_key(),
                                   std::string mime = "audio/wav") {
        return run_task(rt, run_transcription(ctx.get(), std::move(settings), std::move(audio), std::move(mime)));
    }

    Runtime rt{2};
    FakeProvider fake;
    std::shared_ptr<HttpClient> client = HttpClient::create().value();
    RecordedWaits waits;
    std::unique_ptr<ProviderContext> ctx;
};

TEST_F(Transcription, TheRecordingGoesFirstAndTheInstructionAfterItInTheGoldenBody) {
    EXPECT_EQ(kTranscriptionInstruction.size(), 182u);
    fake.reply(FakeReply::json(200, reply_with_parts(parse(R"([{"text": "Hello there."}])"))));
    const auto got = transcribe("UklGRiQAAABXQVZF", with_key(), "audio/wav");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "Hello there.");

    ASSERT_EQ(fake.request_count(), 1u);
    const auto sent = fake.requests()[0];
    EXPECT_EQ(sent.target, "/v1beta/models/gemini-3.5-flash:generateContent");
    EXPECT_EQ(sent.header("x-goog-api-key"), "g-key");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.body, dump_json(transcription_body("UklGRiQAAABXQVZF", "audio/wav")));
    EXPECT_TRUE(testing::matches_golden("tests/providers/golden/transcription_body.json", sent.body + "\n"));
}

TEST_F(Transcription, BlankOrOversizedAudioAndAMissingKeySendNothing) {
    struct Case {
        std::string audio;
        Json settings;
        const char* want;
    };
    for (const auto& [audio, settings, want] : std::vector<Case>{
             {" \n\t ", with_key(), "No audio was recorded."},
             {"", with_key(), "No audio was recorded."},
             {std::string(kMaxRecordingBase64Bytes + 1, 'A'), with_key(), "The recording is too long to transcribe."},
             {"UklGRg==", resolve_settings({{"keys", {{"gemini", "   "}}}}),
              "Add your Google Gemini key in Settings → Providers & keys to use voice input."},
             {"UklGRg==", resolve_settings({{"geminiAuth", "apikey"}}),
              "Add your Google Gemini key in Settings → Providers & keys to use voice input."},
         }) {
        const auto got = transcribe(audio, settings);
        ASSERT_FALSE(got) << audio.size();
        EXPECT_EQ(got.error(), want) << audio.size();
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(Transcription, TextPartsAreJoinedAndTrimmedAndSilenceStaysEmpty) {
    struct Case {
        Json reply;
        const char* want;
    };
    for (const auto& [reply, want] : std::vector<Case>{
             {reply_with_parts(parse(R"([{"text": "\n Hello, "}, {"inlineData": {}}, {"text": "world.  "}, 5])")),
              "Hello, world."},
             {reply_with_parts(parse(R"([{"text": ""}])")), ""},
             {parse(R"({"candidates": [{"content": {"parts": "odd"}, "finishReason": "STOP"}]})"), ""},
             {parse(R"({"candidates": [{"content": {}, "finishReason": "STOP"}]})"), ""},
             {parse(R"({})"), ""},
         }) {
        fake.reply(FakeReply::json(200, reply));
        const auto got = transcribe();
        ASSERT_TRUE(got) << got.error() << " " << dump_json(reply);
        EXPECT_EQ(*got, want) << dump_json(reply);
    }
}

TEST_F(Transcription, FailuresAreTheSentencesOfTheReply) {
    fake.reply(FakeReply::json(200, parse(R"({"promptFeedback": {"blockReason": "SAFETY"}})")));
    EXPECT_EQ(transcribe().error(),
              "Google Gemini blocked this request (SAFETY) and sent no answer. Reword it and try again.");

    fake.reply(FakeReply::json(400, parse(R"({"error": {"code": 400, "message": "API key not valid."}})")));
    const auto refused = transcribe();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().substr(0, 16), "400 Bad Request ");
    EXPECT_NE(refused.error().find("API key not valid."), std::string::npos);

    fake.reply(FakeReply::text(200, "not json", "application/json"));
    const auto garbled = transcribe();
    ASSERT_FALSE(garbled);
    EXPECT_FALSE(garbled.error().empty());

    // Two retries: three attempts in all, each after a recorded wait.
    const size_t before = fake.request_count();
    for (int i = 0; i < 3; ++i) fake.reply(FakeReply::json(503, parse(R"({"error": {"message": "Busy"}})")));
    const auto busy = transcribe();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().substr(0, 4), "503 ");
    EXPECT_EQ(fake.request_count(), before + 3);
    EXPECT_EQ(waits.waits().size(), 2u);
}

TEST_F(Transcription, TheModelComesFromTheGeminiSettingAsStored) {
    struct Case {
        Json models;
        const char* target;
    };
    for (const auto& [models, target] : std::vector<Case>{
             {parse(R"({"gemini": " gemini-2.5-flash"})"), "/v1beta/models/%20gemini-2.5-flash:generateContent"},
             {parse(R"({"gemini": "   "})"), "/v1beta/models/gemini-3.5-flash:generateContent"},
             {parse(R"({"gemini": 7})"), "/v1beta/models/gemini-3.5-flash:generateContent"},
             {parse(R"({})"), "/v1beta/models/gemini-3.5-flash:generateContent"},
         }) {
        fake.reply(FakeReply::json(200, reply_with_parts(parse(R"([{"text": "ok"}])"))));
        const size_t before = fake.request_count();
        ASSERT_TRUE(transcribe("UklGRg==", with_key({{"models", models}})));
        ASSERT_EQ(fake.request_count(), before + 1);
        EXPECT_EQ(fake.requests().back().target, target) << dump_json(models);
    }
}

}  // namespace
}  // namespace velmora
