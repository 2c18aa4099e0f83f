// The cloud mirror: every brain event as the account cloud sees it (a table, one row a case),
// the texts cut by UTF-16 length, the closing message and what it reports, and the messages of
// concurrent emitters numbered without gaps and queued in that order on the device connection.
#include "cloud/cloud_mirror.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brain/brain.hpp"
#include "brain/events.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/link_state.hpp"
#include "support/brain_fixture.hpp"

namespace velmora {
namespace {

constexpr const char* kSession = "mirror-1";

MirrorState attached(std::optional<std::string> conversation = "c1") {
    MirrorState m;
    m.session = kSession;
    m.conversation = std::move(conversation);
    m.seq = 4;
    return m;
}

// The messages as {kind, data} pairs, each checked for its session and the next seq.
Json kinds_and_data(const std::vector<MirrorEvent>& messages, uint64_t first_seq) {
    Json out = Json::array();
    uint64_t seq = first_seq;
    for (const auto& m : messages) {
        EXPECT_EQ(m.session, kSession);
        EXPECT_EQ(m.seq, seq++);
        out.push_back(Json::array({m.kind, m.data}));
    }
    return out;
}

std::string repeat(const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(CloudMirror, EachEventTypeIsMirroredAsItsRowSays) {
    const std::string long_name(100, 'n');
    struct Case {
        const char* what;
        Json event;
        Json want;  // [[kind, data]...]
    };
    const std::vector<Case> cases = {
        {"an answered question of another conversation", {{"type", "confirm_resolved"}, {"id", "q1"}, {"approved", true}, {"conv", "c9"}},
         Json::parse(R"([["approval_resolved",{"approval_id":"q1","decision":"approve","resolved_by":"desktop"}]])")},
        {"a refusal", {{"type", "confirm_resolved"}, {"id", 5}, {"approved", false}},
         Json::parse(R"([["approval_resolved",{"approval_id":5,"decision":"deny","resolved_by":"desktop"}]])")},
        {"an answer without approved", {{"type", "confirm_resolved"}},
         Json::parse(R"([["approval_resolved",{"approval_id":null,"decision":"deny","resolved_by":"desktop"}]])")},
        {"a system question", {{"type", "confirm"}, {"conv", "c1"}, {"id", "q2"}, {"host", "system"}, {"action", {{"name", "run_command"}, {"label", "Run ls"}}}},
         Json::parse(R"([["approval_request",{"approval_id":"q2","kind":"system","tool":"run_command","summary":"Run ls"}]])")},
        {"a site question without name or label", {{"type", "confirm"}, {"conv", "c1"}, {"id", "q3"}, {"host", "example.com"}, {"action", {{"name", ""}}}},
         Json::parse(R"([["approval_request",{"approval_id":"q3","kind":"browser","tool":"","summary":""}]])")},
        {"a question of another conversation", {{"type", "confirm"}, {"conv", "c2"}, {"id", "q4"}, {"host", "system"}}, Json::array()},
        {"a plan", {{"type", "plan"}, {"conv", "c1"}, {"objective", "Goal"}, {"steps", Json::parse(R"([null, 0, {"title":"T","tool":"navigate","status":"active"}, {"text":"X","index":7,"status":"done"}, {"title":"","text":"Y","status":""}])")}},
         Json::parse(R"([["task_planned",{"objective":"Goal","steps":[
             {"index":1,"title":"","tool":"","status":"pending"},
             {"index":2,"title":"0","tool":"0","status":"pending"},
             {"index":3,"title":"T","tool":"navigate","status":"running"},
             {"index":7,"title":"X","tool":"","status":"done"},
             {"index":5,"title":"Y","tool":"","status":"pending"}]}]])")},
        {"a plan without steps or objective", {{"type", "plan"}, {"conv", "c1"}, {"objective", 0}},
         Json::parse(R"([["task_planned",{"objective":"","steps":[]}]])")},
        {"a plan whose steps are no list", {{"type", "plan"}, {"conv", "c1"}, {"steps", "first"}}, Json::array()},
        {"a tool without label or args, its name too long", {{"type", "tool"}, {"conv", "c1"}, {"name", long_name}, {"step", 3}},
         Json::array({Json::array({"tool_started", {{"step", 3}, {"tool", std::string(80, 'n')}, {"input", "{}"}}})})},
        {"a tool with args", {{"type", "tool"}, {"conv", "c1"}, {"name", "navigate"}, {"args", {{"url", "https://a.test/"}}}, {"step", 0}},
         Json::parse(R"([["tool_started",{"step":0,"tool":"navigate","input":"{\"url\":\"https://a.test/\"}"}]])")},
        {"a tool with a label", {{"type", "tool"}, {"conv", "c1"}, {"name", "navigate"}, {"label", "Open a.test"}, {"args", {{"url", "x"}}}},
         Json::parse(R"([["tool_started",{"step":0,"tool":"navigate","input":"Open a.test"}]])")},
        {"a tool of another conversation", {{"type", "tool"}, {"conv", "c2"}, {"name", "navigate"}}, Json::array()},
        {"a notice", {{"type", "info"}, {"conv", "c1"}, {"text", "Looking"}},
         Json::parse(R"([["agent_reflection",{"step":0,"thought":"Looking","decision":"continue"}]])")},
        {"a thought", {{"type", "thinking_done"}, {"conv", "c1"}, {"text", "hm"}, {"step", 2}},
         Json::parse(R"([["agent_reflection",{"step":2,"thought":"hm","decision":"continue"}]])")},
        {"an empty thought", {{"type", "thinking_done"}, {"conv", "c1"}, {"text", ""}}, Json::array()},
        {"an error with a message only", {{"type", "error"}, {"conv", "c1"}, {"message", "boom"}},
         Json::parse(R"([["error_retry",{"step":0,"attempt":1,"max_attempts":1,"error":"boom"}]])")},
        {"an error of another conversation", {{"type", "error"}, {"conv", "c2"}, {"text", "boom"}}, Json::array()},
        {"spending", {{"type", "budget"}, {"conv", "c1"}, {"spentEuro", 0.25}, {"budgetEuro", "2"}},
         Json::parse(R"([["cost_update",{"spent_micro_eur":250000,"budget_micro_eur":2000000}]])")},
        {"spending unknown", {{"type", "budget"}, {"conv", "c1"}, {"spentEuro", "abc"}},
         Json::parse(R"([["cost_update",{"spent_micro_eur":0,"budget_micro_eur":0}]])")},
        {"spending past every limit", {{"type", "budget"}, {"conv", "c1"}, {"spentEuro", "Infinity"}, {"budgetEuro", 1e300}},
         Json::parse(R"([["cost_update",{"spent_micro_eur":null,"budget_micro_eur":9223372036854775807}]])")},
        {"an answer", {{"type", "assistant_done"}, {"conv", "c1"}, {"text", "hi"}},
         Json::parse(R"([["assistant_text",{"text":"hi","done":true}]])")},
        {"an empty answer", {{"type", "assistant"}, {"conv", "c1"}, {"text", ""}}, Json::array()},
        {"a refused tool", {{"type", "tool_result"}, {"conv", "c1"}, {"name", "navigate"}, {"rejected", true}, {"ok", true}, {"text", "t"}},
         Json::parse(R"([["tool_output",{"step":0,"tool":"navigate","ok":false,"output":"t","files":[]}]])")},
        {"a failed tool", {{"type", "tool_result"}, {"conv", "c1"}, {"name", "navigate"}, {"ok", false}, {"content", "c"}, {"text", "t"}},
         Json::parse(R"([["tool_output",{"step":0,"tool":"navigate","ok":false,"output":"c","files":[]}]])")},
        {"a tool whose ok is no boolean", {{"type", "tool_result"}, {"conv", "c1"}, {"ok", "no"}, {"step", 1}},
         Json::parse(R"([["tool_output",{"step":1,"tool":"","ok":true,"output":"","files":[]}]])")},
        {"an event of a type without a row", {{"type", "done"}, {"conv", "c1"}}, Json::array()},
        {"an event without a type", {{"conv", "c1"}, {"text", "x"}}, Json::array()},
        {"an event that is no object", Json::array({"assistant"}), Json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<MirrorState> mirror = attached();
        const auto messages = cloud_mirror_events(mirror, c.event);
        EXPECT_EQ(dump_json(kinds_and_data(messages, 5)), dump_json(c.want));
        ASSERT_TRUE(mirror) << "only the mirrored conversation's end detaches";
        EXPECT_EQ(mirror->seq, 4 + messages.size());
    }
}

TEST(CloudMirror, TheEndOfTheMirroredTurnReportsHowItWentAndDetaches) {
    struct Case {
        const char* what;
        bool killed;
        bool error_before;  // an "error" of another conversation came first
        Json reason;
        const char* status;
    };
    for (const auto& [what, killed, error_before, reason, status] : std::vector<Case>{
             {"a plain end", false, false, "", "succeeded"},
             {"an end after an error elsewhere", false, true, nullptr, "failed"},
             {"a reason over the error", false, true, "stopped", "stopped"},
             {"a reason of any kind", false, false, Json{{"code", 3}}, ""},
             {"killed over everything", true, true, "stopped", "killed"},
         }) {
        SCOPED_TRACE(what);
        std::optional<MirrorState> mirror = attached();
        mirror->killed = killed;
        if (error_before) {
            EXPECT_TRUE(cloud_mirror_events(mirror, Json{{"type", "error"}, {"conv", "c2"}, {"text", "x"}}).empty());
        }
        const auto messages = cloud_mirror_events(mirror, Json{{"type", "turn_done"}, {"conv", "c1"}, {"reason", reason}});
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].kind, "final_complete");
        const Json want_status = *status ? Json(status) : reason;
        EXPECT_EQ(dump_json(messages[0].data), dump_json(Json{{"status", want_status}, {"summary", ""}, {"files", Json::array()}}));
        EXPECT_FALSE(mirror) << "the end detaches the mirror";
        EXPECT_TRUE(cloud_mirror_events(mirror, Json{{"type", "confirm_resolved"}, {"id", "q"}}).empty())
            << "a detached mirror sends nothing";
    }

    // Another conversation's end, or one of a mirror without a conversation, closes nothing.
    for (const auto& [conversation, conv] : std::vector<std::pair<std::optional<std::string>, Json>>{
             {"c1", "c2"}, {"c1", nullptr}, {"", ""}, {std::nullopt, "c1"}}) {
        std::optional<MirrorState> mirror = attached(conversation);
        EXPECT_TRUE(cloud_mirror_events(mirror, Json{{"type", "turn_done"}, {"conv", conv}}).empty()) << dump_json(conv);
        EXPECT_TRUE(mirror);
    }
}

TEST(CloudMirror, TextsAreCutByTheirUtf16LengthWithoutSplittingACharacter) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // outside the Basic Multilingual Plane: two units
    struct Case {
        std::string text;
        size_t n;
        std::string want;
    };
    for (const auto& [text, n, want] : std::vector<Case>{
             {"hello", 3, "hel"},
             {"hello", 9, "hello"},
             {"h\xC3\xA9llo", 2, "h\xC3\xA9"},  // é is one unit
             {"a" + emoji, 2, "a"},             // the pair does not fit in the one unit left
             {"a" + emoji, 3, "a" + emoji},
             {repeat(emoji, 4001), 4000, repeat(emoji, 2000)},
             {"", 5, ""},
         }) {
        EXPECT_EQ(mirror_cut_utf16(text, n), want) << text.substr(0, 40) << " " << n;
    }
    std::optional<MirrorState> mirror = attached();
    const auto messages = cloud_mirror_events(mirror, Json{{"type", "assistant"}, {"conv", "c1"}, {"text", repeat(emoji, 4001)}});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].data["text"], repeat(emoji, 2000));
    EXPECT_EQ(mirror_text_cut(Json(12.5), 3), "12.");
    EXPECT_EQ(mirror_text_cut(Json(true), 10), "true");
}

TEST(CloudMirror, TheMessageIsWrittenWithItsMembersInOrder) {
    std::optional<MirrorState> mirror = attached();
    auto first = build_mirror_event(mirror, "assistant_text", Json{{"text", "a"}, {"done", true}});
    auto second = build_mirror_event(mirror, "cost_update", Json{{"spent_micro_eur", 1}});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(dump_json(mirror_event_json(*first)),
              R"({"type":"event","session":"mirror-1","seq":5,"kind":"assistant_text","data":{"text":"a","done":true}})");
    EXPECT_EQ(second->seq, 6u) << "two messages follow each other without a gap";
    std::optional<MirrorState> detached;
    EXPECT_FALSE(build_mirror_event(detached, "assistant_text", Json::object()));
}

// The mirror of a brain, on a link with an open queue.
class LinkMirror : public testing::BrainFixture {
protected:
    LinkMirror() {
        brain->cloud->cloud_mirror.with(
            [&](std::shared_ptr<CloudMirror>& m) { m = std::make_shared<CloudLinkMirror>(*brain->cloud_link); });
        brain->cloud_link->with([&](CloudLinkState& s) {
            s.mirror = attached();
            s.mirror->seq = 0;
            s.outbox_sender = outbox;
        });
    }
    std::vector<Json> queued() {
        std::vector<Json> out;
        while (auto text = outbox->try_pop()) out.push_back(*parse_json(*text));
        return out;
    }
    std::shared_ptr<CloudOutbox> outbox = std::make_shared<CloudOutbox>(runtime.executor());
};

TEST_F(LinkMirror, BrainEventsOfTheConversationGoOnTheConnectionsQueue) {
    emit_brain_event(*brain, Json{{"type", "assistant_done"}, {"conv", "c1"}, {"text", "hi"}});
    emit_brain_event(*brain, Json{{"type", "assistant_done"}, {"conv", "c2"}, {"text", "elsewhere"}});
    const auto messages = queued();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(dump_json(messages[0]),
              R"({"type":"event","session":"mirror-1","seq":1,"kind":"assistant_text","data":{"text":"hi","done":true}})");

    // Without an open queue nothing is translated: the numbering waits for the next connection.
    outbox->close();
    emit_brain_event(*brain, Json{{"type", "assistant_done"}, {"conv", "c1"}, {"text", "lost"}});
    brain->cloud_link->with([&](CloudLinkState& s) { s.outbox_sender.reset(); });
    emit_brain_event(*brain, Json{{"type", "turn_done"}, {"conv", "c1"}});
    brain->cloud_link->with([&](CloudLinkState& s) {
        ASSERT_TRUE(s.mirror);
        EXPECT_EQ(s.mirror->seq, 1u);
    });
}

TEST_F(LinkMirror, ConcurrentEmittersGiveMessagesNumberedWithoutGapsInQueueOrder) {
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    std::vector<std::thread> emitters;
    for (int t = 0; t < kThreads; ++t)
        emitters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                emit_brain_event(*brain, Json{{"type", "info"}, {"conv", "c1"}, {"text", std::to_string(t * kEach + i)}});
        });
    for (auto& e : emitters) e.join();
    const auto messages = queued();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kEach));
    for (size_t i = 0; i < messages.size(); ++i) ASSERT_EQ(messages[i]["seq"], i + 1) << "at " << i;
}

}  // namespace
}  // namespace velmora
