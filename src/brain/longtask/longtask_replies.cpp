#include "brain/longtask/longtask_replies.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "brain/events.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr size_t kListedEntries = 10;
constexpr size_t kListedFailures = 5;
constexpr size_t kTitleChars = 60;

// The member, or null when it is missing.
const Json& member(const Json& object, std::string_view key) {
    static const Json null;
    const Json* v = json_member(object, key);
    return v ? *v : null;
}

// The member when it is a text, else the empty text.
std::string text_member(const Json& object, std::string_view key) {
    return json_string_member(object, key).value_or("");
}

}  // namespace

std::optional<Json> extract_json_object(std::string_view text) {
    const size_t first = text.find('{');
    const size_t last = text.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
    auto parsed = parse_json(text.substr(first, last - first + 1));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::vector<std::string> nonblank_string_list(const Json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const Json& item : value)
        if (item.is_string() && !trim_unicode(item.get_ref<const std::string&>()).empty())
            out.push_back(item.get<std::string>());
    return out;
}

std::optional<VerifiedItem> parse_verified_item(const Json& value) {
    VerifiedItem item;
    item.summary = std::string(trim_unicode(text_member(value, "summary")));
    if (item.summary.empty()) return std::nullopt;
    item.evidence = text_member(value, "evidence");
    return item;
}

Result<ManagerAction> parse_manager_action(std::string_view reply) {
    const auto object = extract_json_object(reply);
    if (!object) return fail(std::string(kNoJsonObjectError));
    const std::string action = text_member(*object, "action");
    ManagerAction out;
    if (action == "done") {
        out.kind = ManagerAction::Kind::done;
        out.summary = text_member(*object, "summary");
        return out;
    }
    if (action == "abort") {
        out.kind = ManagerAction::Kind::abort;
        out.reason = text_member(*object, "reason");
        return out;
    }
    if (action != "subtask") return fail(std::string(kNoKnownActionError));
    out.kind = ManagerAction::Kind::subtask;
    out.subtask.instructions = std::string(trim_unicode(text_member(*object, "instructions")));
    if (out.subtask.instructions.empty()) return fail(std::string(kNoInstructionsError));
    out.subtask.acceptance = nonblank_string_list(member(*object, "acceptance"));
    if (out.subtask.acceptance.empty()) return fail(std::string(kNoAcceptanceError));
    out.subtask.title = std::string(trim_unicode(text_member(*object, "title")));
    if (out.subtask.title.empty()) out.subtask.title = truncate_chars(out.subtask.instructions, kTitleChars);
    return out;
}

Result<AuditVerdict> parse_audit_verdict(std::string_view reply) {
    const auto object = extract_json_object(reply);
    if (!object) return fail(std::string(kNoJsonObjectError));
    const std::string verdict = text_member(*object, "verdict");
    AuditVerdict out;
    if (verdict == "pass") out.verdict = Verdict::pass;
    else if (verdict == "fail") out.verdict = Verdict::fail;
    else return fail(std::string(kNoVerdictError));
    if (const Json* verified = json_member(*object, "verified"); verified && verified->is_array())
        for (const Json& item : *verified)
            if (auto parsed = parse_verified_item(item)) out.verified.push_back(std::move(*parsed));
    out.report = text_member(*object, "report");
    out.remaining = nonblank_string_list(member(*object, "remaining"));
    return out;
}

std::string manager_prompt(const LongTaskState& state, size_t budget) {
    std::string out = fmt::format("GOAL: {}\n", truncate_chars(state.goal, 600));
    if (!state.constraints.empty()) {
        out += "CONSTRAINTS:\n";
        for (size_t i = 0; i < std::min(state.constraints.size(), kListedEntries); ++i)
            out += fmt::format("- {}\n", truncate_chars(state.constraints[i], 200));
    }
    if (!state.remaining.empty()) {
        out += "REMAINING WORK:\n";
        for (size_t i = 0; i < std::min(state.remaining.size(), kListedEntries); ++i)
            out += fmt::format("- {}\n", truncate_chars(state.remaining[i], 200));
    }
    if (!state.failed_subtasks.empty()) {
        out += "FAILED SUBTASKS (do not reissue as-is; plan around them):\n";
        const auto& failed = state.failed_subtasks;
        for (size_t k = 0; k < std::min(failed.size(), kListedFailures); ++k) {
            const FailedSubtask& f = failed[failed.size() - 1 - k];
            out += fmt::format("- {} — audit: {}\n", truncate_chars(f.subtask.title, 100), truncate_chars(f.report, 200));
        }
    }

    // Newest first until one does not fit, so that older results are the ones that drop out.
    size_t used = utf8_length(out);
    std::vector<std::string> taken;
    for (auto it = state.verified.rbegin(); it != state.verified.rend(); ++it) {
        std::string line = fmt::format("- [round {}] {} (evidence: {})\n", it->round, truncate_chars(it->summary, 200),
                                       truncate_chars(it->evidence, 120));
        const size_t length = utf8_length(line);
        if (used + length > budget) break;
        used += length;
        taken.push_back(std::move(line));
    }
    if (taken.empty()) return out;
    out += "VERIFIED PROGRESS (audited — trust it, never redo it):\n";
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) out += *it;
    return out;
}

void emit_long_task_phase(Brain& brain, std::string_view conversation, std::string_view phase, const Json& fields) {
    Json event = Json::object();
    event["type"] = "longtask";
    event["phase"] = std::string(phase);
    event["conv"] = std::string(conversation);
    if (fields.is_object())
        for (auto it = fields.begin(); it != fields.end(); ++it) event[it.key()] = it.value();
    emit_brain_event(brain, std::move(event));
}

}  // namespace velmora
