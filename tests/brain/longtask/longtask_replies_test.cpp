// Reading the Manager's and the Auditor's replies (lenient about everything but the action, the
// verdict and a usable subtask), the progress section with its character budget, and the phase
// events.
#include "brain/longtask/longtask_replies.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/brain_fixture.hpp"
#include "util/text.hpp"

namespace velmora {
namespace {

using Texts = std::vector<std::string>;

TEST(LongTaskReplies, TheObjectIsTheSpanFromTheFirstOpeningToTheLastClosingBrace) {
    struct Case {
        const char* reply;
        const char* want;  // the object's dump; nullptr: none
    };
    const std::vector<Case> cases = {
        {R"(Here is my plan: {"action":"done"} That is all.)", R"({"action":"done"})"},
        {R"(Plan: {"action":"done"} (note: {"maybe":1}))", nullptr},
        {R"({"a":1} {"b":2})", nullptr},
        {"no object at all", nullptr},
        {"} backwards {", nullptr},
        {"{not json}", nullptr},
        {R"({"nested":{"x":[1,2]}})", R"({"nested":{"x":[1,2]}})"},
    };
    for (const auto& c : cases) {
        const auto got = extract_json_object(c.reply);
        if (!c.want) {
            EXPECT_FALSE(got) << c.reply;
            continue;
        }
        ASSERT_TRUE(got) << c.reply;
        EXPECT_EQ(dump_json(*got), c.want) << c.reply;
    }
}

TEST(LongTaskReplies, ManagerRepliesGiveAnActionOrTheErrorText) {
    struct Case {
        const char* reply;
        const char* error;  // nullptr: parses
    };
    const std::vector<Case> cases = {
        {R"(Sure. {"action":"subtask","title":"T","instructions":"Do it","acceptance":["ok"]} Done.)", nullptr},
        {R"(Sure. {"action":"subtask","title":"T","instructions":"Do it","acceptance":["ok"]} {"x":1})",
         "the reply carries no JSON object"},
        {"I will write the report next.", "the reply carries no JSON object"},
        {R"({"action":"Subtask","instructions":"Do it","acceptance":["ok"]})", "the JSON names no known action"},
        {R"({"action":"DONE"})", "the JSON names no known action"},
        {R"({"instructions":"Do it","acceptance":["ok"]})", "the JSON names no known action"},
        {R"({"action":"subtask","instructions":" \n\t ","acceptance":["ok"]})", "subtask carries no instructions"},
        {R"({"action":"subtask","instructions":7,"acceptance":["ok"]})", "subtask carries no instructions"},
        {R"({"action":"subtask","instructions":"Do it","acceptance":[""," ",3]})",
         "subtask carries no acceptance criteria"},
        {R"({"action":"subtask","instructions":"Do it","acceptance":"ok"})", "subtask carries no acceptance criteria"},
        {R"({"action":"done"})", nullptr},
        {R"({"action":"abort","reason":5})", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = parse_manager_action(c.reply);
        if (c.error) {
            ASSERT_FALSE(got) << c.reply;
            EXPECT_EQ(got.error(), c.error) << c.reply;
        } else {
            EXPECT_TRUE(got) << c.reply << ": " << (got ? "" : got.error());
        }
    }
}

TEST(LongTaskReplies, ManagerActionsKeepWhatTheyCarry) {
    const auto subtask = parse_manager_action(
        R"({"action":"subtask","title":"  Write it  ","instructions":"  Write the file  ","acceptance":[" a ",2,"","b"]})");
    ASSERT_TRUE(subtask);
    EXPECT_EQ(subtask->kind, ManagerAction::Kind::subtask);
    EXPECT_EQ(subtask->subtask.title, "Write it");
    EXPECT_EQ(subtask->subtask.instructions, "Write the file");
    EXPECT_EQ(subtask->subtask.acceptance, (Texts{" a ", "b"})) << "kept untrimmed, only blanks and non-texts go";
    EXPECT_EQ(subtask->subtask.id, "") << "the runner names it";

    const auto done = parse_manager_action(R"({"action":"done","summary":"  All there. "})");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->kind, ManagerAction::Kind::done);
    EXPECT_EQ(done->summary, "  All there. ");

    const auto abort = parse_manager_action(R"({"action":"abort","reason":["no"]})");
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->kind, ManagerAction::Kind::abort);
    EXPECT_EQ(abort->reason, "");
}

TEST(LongTaskReplies, ASubtaskWithoutATitleIsNamedByTheStartOfItsInstructions) {
    const std::string instructions(100, 'x');
    for (const char* title : {R"("title":"   ",)", R"("title":42,)", ""}) {
        const std::string reply = std::string(R"({"action":"subtask",)") + title + R"("instructions":")" +
                                  instructions + R"(","acceptance":["ok"]})";
        const auto got = parse_manager_action(reply);
        ASSERT_TRUE(got) << reply;
        EXPECT_EQ(got->subtask.title, std::string(60, 'x') + "…") << reply;
    }
}

TEST(LongTaskReplies, AuditRepliesNeedAnExactVerdictAndDropMalformedItems) {
    for (const char* reply : {R"({"verdict":"PASS"})", R"({"verdict":"Fail"})", R"({"report":"fine"})",
                              R"({"verdict":true})"}) {
        const auto got = parse_audit_verdict(reply);
        ASSERT_FALSE(got) << reply;
        EXPECT_EQ(got.error(), "the JSON names no pass/fail verdict") << reply;
    }
    EXPECT_EQ(parse_audit_verdict("looks good to me").error(), "the reply carries no JSON object");

    const auto got = parse_audit_verdict(R"(Checked. {"verdict":"pass","report":7,
        "verified":[{"summary":"  ","evidence":"x"},{"summary":" Made the page ","evidence":5},"text",{"evidence":"e"}],
        "remaining":[" more ","",null,"docs"]})");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->verdict, Verdict::pass);
    EXPECT_EQ(got->report, "");
    ASSERT_EQ(got->verified.size(), 1u);
    EXPECT_EQ(got->verified[0].summary, "Made the page");
    EXPECT_EQ(got->verified[0].evidence, "");
    EXPECT_EQ(got->verified[0].subtask_id, "");
    EXPECT_EQ(got->verified[0].round, 0u);
    EXPECT_EQ(got->remaining, (Texts{" more ", "docs"}));

    const auto failed = parse_audit_verdict(R"({"verdict":"fail","report":"  missing file ","verified":{}})");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->verdict, Verdict::fail);
    EXPECT_EQ(failed->report, "  missing file ");
    EXPECT_TRUE(failed->verified.empty());
}

TEST(LongTaskReplies, ListsAndItemsReadOnlyWhatIsUsable) {
    EXPECT_EQ(nonblank_string_list(parse_json(R"([" a",""," ",1,{},"b "])").value()), (Texts{" a", "b "}));
    EXPECT_TRUE(nonblank_string_list(parse_json(R"("a")").value()).empty());
    EXPECT_TRUE(nonblank_string_list(Json()).empty());
    EXPECT_FALSE(parse_verified_item(Json("summary")));
    EXPECT_FALSE(parse_verified_item(parse_json(R"({"summary":3})").value()));
    const auto item = parse_verified_item(parse_json(R"({"summary":"s","evidence":" /tmp/x "})").value());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->evidence, " /tmp/x ");
}

TEST(LongTaskReplies, TruncationCountsCharactersOfTheTrimmedText) {
    struct Case {
        const char* in;
        size_t n;
        const char* want;
    };
    for (auto [in, n, want] : std::initializer_list<Case>{{"abcde", 5, "abcde"},
                                                          {"  abcde \n", 5, "abcde"},
                                                          {"abcdef", 5, "abcde…"},
                                                          {"ééééé", 4, "éééé…"},
                                                          {"   ", 3, ""}})
        EXPECT_EQ(truncate_chars(in, n), want) << in;
}

// --- The progress section ------------------------------------------------------------------

FailedSubtask failed(int i) {
    FailedSubtask f;
    f.subtask.title = "f" + std::to_string(i);
    f.report = "r" + std::to_string(i);
    f.round = static_cast<uint32_t>(i);
    return f;
}

VerifiedItem verified(uint32_t round, std::string summary, std::string evidence = "e") {
    VerifiedItem v;
    v.round = round;
    v.summary = std::move(summary);
    v.evidence = std::move(evidence);
    return v;
}

TEST(LongTaskProgress, EverySectionInOrderWithItsCaps) {
    LongTaskState s;
    s.goal = "  Build the site  ";
    s.constraints = {"Use HTML", "No frameworks"};
    s.remaining = {"Write docs"};
    s.failed_subtasks = {failed(1), failed(2)};
    s.verified = {verified(1, "Made index.html", "/tmp/site/index.html"), verified(2, "Styled it")};
    EXPECT_EQ(manager_prompt(s, 12000),
              "GOAL: Build the site\n"
              "CONSTRAINTS:\n- Use HTML\n- No frameworks\n"
              "REMAINING WORK:\n- Write docs\n"
              "FAILED SUBTASKS (do not reissue as-is; plan around them):\n- f2 — audit: r2\n- f1 — audit: r1\n"
              "VERIFIED PROGRESS (audited — trust it, never redo it):\n"
              "- [round 1] Made index.html (evidence: /tmp/site/index.html)\n"
              "- [round 2] Styled it (evidence: e)\n");

    LongTaskState bare;
    bare.goal = "g";
    EXPECT_EQ(manager_prompt(bare, 12000), "GOAL: g\n") << "empty sections are left out";

    LongTaskState many;
    many.goal = std::string(700, 'g');
    for (int i = 0; i < 12; ++i) many.constraints.push_back("c" + std::to_string(i));
    const std::string text = manager_prompt(many, 12000);
    EXPECT_NE(text.find("GOAL: " + std::string(600, 'g') + "…\n"), std::string::npos);
    EXPECT_NE(text.find("- c9\n"), std::string::npos);
    EXPECT_EQ(text.find("- c10\n"), std::string::npos) << "ten constraints at most";
}

TEST(LongTaskProgress, OnlyTheFiveNewestFailedSubtasksNewestFirst) {
    LongTaskState s;
    s.goal = "g";
    for (int i = 1; i <= 12; ++i) s.failed_subtasks.push_back(failed(i));
    EXPECT_EQ(manager_prompt(s, 12000),
              "GOAL: g\nFAILED SUBTASKS (do not reissue as-is; plan around them):\n"
              "- f12 — audit: r12\n- f11 — audit: r11\n- f10 — audit: r10\n- f9 — audit: r9\n- f8 — audit: r8\n");
}

TEST(LongTaskProgress, TheBudgetKeepsTheNewestVerifiedResultsListedOldestFirst) {
    LongTaskState s;
    s.goal = "g";  // "GOAL: g\n" is 8 characters
    // Every line "- [round N] <40 letters> (evidence: e)\n" has the same length.
    const auto letters = [](uint32_t r) { return std::string(40, static_cast<char>('a' + r - 1)); };
    for (uint32_t r = 1; r <= 6; ++r) s.verified.push_back(verified(r, letters(r)));
    const size_t line = utf8_length("- [round 1] " + letters(1) + " (evidence: e)\n");

    struct Case {
        size_t budget;
        std::vector<uint32_t> rounds;  // listed, in order
    };
    for (const auto& c : std::vector<Case>{{8 + 3 * line, {4, 5, 6}},
                                           {8 + 3 * line - 1, {5, 6}},
                                           {8 + line, {6}},
                                           {8 + line - 1, {}},
                                           {0, {}},
                                           {100000, {1, 2, 3, 4, 5, 6}}}) {
        const std::string text = manager_prompt(s, c.budget);
        std::string want = "GOAL: g\n";
        if (!c.rounds.empty()) want += "VERIFIED PROGRESS (audited — trust it, never redo it):\n";
        for (uint32_t r : c.rounds)
            want += "- [round " + std::to_string(r) + "] " + letters(r) + " (evidence: e)\n";
        EXPECT_EQ(text, want) << "budget " << c.budget;
    }
}

TEST(LongTaskProgress, LongSummariesAndEvidenceAreCut) {
    LongTaskState s;
    s.goal = "g";
    s.verified = {verified(3, std::string(250, 's'), std::string(150, 'e'))};
    EXPECT_EQ(manager_prompt(s, 12000), "GOAL: g\nVERIFIED PROGRESS (audited — trust it, never redo it):\n- [round 3] " +
                                            std::string(200, 's') + "… (evidence: " + std::string(120, 'e') + "…)\n");
}

// --- Phase events --------------------------------------------------------------------------

class LongTaskPhaseEvents : public testing::BrainFixture {};

TEST_F(LongTaskPhaseEvents, TheFieldsFollowTypePhaseAndConversationInTheirOrder) {
    emit_long_task_phase(*brain, "c_1", "audit_verdict",
                         parse_json(R"({"round":2,"verdict":"pass","report":"ok"})").value());
    emit_long_task_phase(*brain, "c_1", "state", Json::array({1, 2}));
    const auto events = mirror->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(dump_json(events[0]),
              R"({"type":"longtask","phase":"audit_verdict","conv":"c_1","round":2,"verdict":"pass","report":"ok"})");
    EXPECT_EQ(dump_json(events[1]), R"({"type":"longtask","phase":"state","conv":"c_1"})");
}

}  // namespace
}  // namespace velmora
